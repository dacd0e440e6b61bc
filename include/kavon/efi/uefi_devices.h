// UEFI and PI protocols for the display, PCI devices, SMBIOS and Apple's firmware extensions, in
// both widths (see uefi.h). Written from the UEFI Specification, 2.10: graphics output protocol
// (12.9), UGA draw protocol (EFI 1.1), PCI I/O protocol (14.4), console-out device GUID (12.1), and
// the PI SMBIOS protocol (PI 1.7, vol. 5, 6.3). The Apple records follow what Apple firmware
// offers: the device-properties protocol and the set-OS protocol.
#pragma once
#include <kavon/efi/uefi.h>

// EFI_GRAPHICS_OUTPUT_PROTOCOL.
template <class W> struct KAVON_PACKED efi_gop {
    W query_mode;
    W set_mode;
    W blt;
    W mode; // address of an efi_gop_mode
};
using efi_gop64 = efi_gop<u64>;
using efi_gop32 = efi_gop<u32>;
static_assert(offsetof(efi_gop64, set_mode) == 8);
static_assert(offsetof(efi_gop64, mode) == 0x18);
static_assert(offsetof(efi_gop32, set_mode) == 4);
static_assert(offsetof(efi_gop32, mode) == 0xc);

// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE. FrameBufferBase is a UINT64 in both widths, naturally aligned.
template <class W> struct KAVON_PACKED efi_gop_mode {
    u32 max_mode;
    u32 mode;
    W info; // address of an efi_gop_mode_info
    W size_of_info;
    u64 frame_buffer_base;
    W frame_buffer_size;
};
using efi_gop_mode64 = efi_gop_mode<u64>;
using efi_gop_mode32 = efi_gop_mode<u32>;
static_assert(sizeof(efi_gop_mode64) == 0x28);
static_assert(offsetof(efi_gop_mode64, info) == 8);
static_assert(offsetof(efi_gop_mode64, frame_buffer_base) == 0x18);
static_assert(sizeof(efi_gop_mode32) == 0x1c);
static_assert(offsetof(efi_gop_mode32, info) == 8);
static_assert(offsetof(efi_gop_mode32, frame_buffer_base) == 0x10);

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: the same in both widths.
struct KAVON_PACKED efi_gop_mode_info {
    u32 version;
    u32 horizontal_resolution;
    u32 vertical_resolution;
    u32 pixel_format;
    u32 red_mask;
    u32 green_mask;
    u32 blue_mask;
    u32 reserved_mask;
    u32 pixels_per_scan_line;
};
static_assert(sizeof(efi_gop_mode_info) == 36);
static_assert(offsetof(efi_gop_mode_info, horizontal_resolution) == 4);
static_assert(offsetof(efi_gop_mode_info, pixel_format) == 12);
static_assert(offsetof(efi_gop_mode_info, red_mask) == 16);
static_assert(offsetof(efi_gop_mode_info, pixels_per_scan_line) == 32);

// EFI_GRAPHICS_PIXEL_FORMAT.
inline constexpr u32 EFI_GOP_RGB8 = 0;
inline constexpr u32 EFI_GOP_BGR8 = 1;
inline constexpr u32 EFI_GOP_BITMASK = 2;
inline constexpr u32 EFI_GOP_BLT_ONLY = 3;

// EFI_UGA_DRAW_PROTOCOL.
template <class W> struct KAVON_PACKED efi_uga_draw {
    W get_mode; // (This, *width, *height, *depth, *refresh), each a UINT32
    W set_mode;
    W blt;
};
using efi_uga_draw64 = efi_uga_draw<u64>;
using efi_uga_draw32 = efi_uga_draw<u32>;
static_assert(offsetof(efi_uga_draw64, get_mode) == 0);

// EFI_PCI_IO_PROTOCOL. RomSize is a UINT64 in both widths.
template <class W> struct KAVON_PACKED efi_pci_io {
    W poll_mem;
    W poll_io;
    W mem_read;
    W mem_write;
    W io_read;
    W io_write;
    W pci_read;
    W pci_write;
    W copy_mem;
    W map;
    W unmap;
    W allocate_buffer;
    W free_buffer;
    W flush;
    W get_location;
    W attributes;
    W get_bar_attributes;
    W set_bar_attributes;
    u64 rom_size;
    W rom_image;
};
using efi_pci_io64 = efi_pci_io<u64>;
using efi_pci_io32 = efi_pci_io<u32>;
static_assert(offsetof(efi_pci_io64, pci_read) == 0x30);
static_assert(offsetof(efi_pci_io64, pci_write) == 0x38);
static_assert(offsetof(efi_pci_io64, get_location) == 0x70);
static_assert(offsetof(efi_pci_io64, rom_size) == 0x90);
static_assert(offsetof(efi_pci_io64, rom_image) == 0x98);
static_assert(offsetof(efi_pci_io32, pci_read) == 0x18);
static_assert(offsetof(efi_pci_io32, pci_write) == 0x1c);
static_assert(offsetof(efi_pci_io32, get_location) == 0x38);
static_assert(offsetof(efi_pci_io32, rom_size) == 0x48);
static_assert(offsetof(efi_pci_io32, rom_image) == 0x50);
inline constexpr u32 EFI_PCI_IO_WIDTH_UINT16 = 1;
inline constexpr u32 PCI_CONFIG_VENDOR_ID = 0x00;
inline constexpr u32 PCI_CONFIG_DEVICE_ID = 0x02;
inline constexpr u32 PCI_CONFIG_COMMAND = 0x04;
inline constexpr u32 PCI_CONFIG_CLASS = 0x0a; // base class (high byte) and sub-class
inline constexpr u16 PCI_COMMAND_BUS_MASTER = 0x4;
inline constexpr u16 PCI_CLASS_DISPLAY_VGA = 0x0300;
inline constexpr u16 PCI_CLASS_BRIDGE_PCI = 0x0604;

// EFI_SMBIOS_PROTOCOL.
template <class W> struct KAVON_PACKED efi_smbios_protocol {
    W add;
    W update_string;
    W remove;
    W get_next; // (This, *handle u16, *type u8 or null, *record, *producer or null)
    u8 major_version;
    u8 minor_version;
};
using efi_smbios_protocol64 = efi_smbios_protocol<u64>;
using efi_smbios_protocol32 = efi_smbios_protocol<u32>;
static_assert(offsetof(efi_smbios_protocol64, get_next) == 0x18);
static_assert(offsetof(efi_smbios_protocol32, get_next) == 0xc);
inline constexpr u16 EFI_SMBIOS_HANDLE_PI_RESERVED = 0xfffe; // starts a GetNext search

// SMBIOS structure header (SMBIOS 3.x, 6.1.2); the strings follow the formatted area.
struct KAVON_PACKED smbios_header {
    u8 type;
    u8 length;
    u16 handle;
};
static_assert(sizeof(smbios_header) == 4);
// System-information structure (type 1): string number of the product name.
inline constexpr u8 SMBIOS_TYPE1_PRODUCT_NAME = 5;

// Apple device-properties protocol.
template <class W> struct KAVON_PACKED apple_properties_protocol {
    W version;
    W get;
    W set;
    W del;
    W get_all; // (This, buffer, *size u32)
};
using apple_properties_protocol64 = apple_properties_protocol<u64>;
using apple_properties_protocol32 = apple_properties_protocol<u32>;
static_assert(offsetof(apple_properties_protocol64, get_all) == 0x20);
static_assert(offsetof(apple_properties_protocol32, get_all) == 0x10);
inline constexpr u64 APPLE_PROPERTIES_VERSION = 0x10000;

// Apple set-OS protocol; offered by 64-bit firmware and used only there.
struct KAVON_PACKED apple_set_os_protocol {
    u64 version;
    u64 set_os_version; // (const char *)
    u64 set_os_vendor;  // (const char *)
};
static_assert(offsetof(apple_set_os_protocol, set_os_version) == 8);
static_assert(offsetof(apple_set_os_protocol, set_os_vendor) == 0x10);

inline constexpr efi_guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
inline constexpr efi_guid EFI_UGA_DRAW_PROTOCOL_GUID = {
    0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
inline constexpr efi_guid EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
inline constexpr efi_guid EFI_SMBIOS_PROTOCOL_GUID = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
inline constexpr efi_guid APPLE_PROPERTIES_PROTOCOL_GUID = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
inline constexpr efi_guid APPLE_SET_OS_PROTOCOL_GUID = {
    0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};
