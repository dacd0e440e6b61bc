// UEFI records as the firmware lays them out, in both widths: the 64-bit layout (x64 firmware,
// 8-byte UINTN and pointers) and the 32-bit layout (IA32 firmware, 4-byte UINTN and pointers,
// 64-bit fields still naturally aligned). Written from the UEFI Specification, 2.10: system table
// (4.3), boot services (4.4), runtime services (4.5), configuration table (4.6), loaded image
// protocol (9.1), device path nodes (10.3), simple text input/output (12.3, 12.4), simple file
// system and file protocol (13.4, 13.5), load file 2 (13.2), device path from text (10.6.5), memory
// attribute protocol (37.7) and the PI DXE services table (PI 1.7, vol. 2, 7.2).
//
// Pointers are kept as plain integers of the firmware's width, never as host pointers: the same
// records describe 32-bit firmware seen from 64-bit code, and fakes fill them from the host.
#pragma once
#include <kavon/ktl/types.h>

using efi_status_t = u64;

// Status values in their 64-bit form; 32-bit firmware returns bit 31 in place of bit 63.
inline constexpr efi_status_t EFI_ERROR_BIT = 1ull << 63;
inline constexpr efi_status_t EFI_SUCCESS = 0;
// Error codes are a small number with the top bit added, so EFI_NOT_FOUND is 0x800000000000000e
// here while 32-bit firmware returns 0x8000000e. Comparing that raw 32-bit value with these
// constants fails; its bit 31 has to be moved to bit 63 first.
inline constexpr efi_status_t EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr efi_status_t EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr efi_status_t EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
// Calls with an in/out size argument return this when the buffer is too short, and write the size
// they need back through that argument, so the usual pattern is to ask, allocate and ask again.
inline constexpr efi_status_t EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr efi_status_t EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr efi_status_t EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr efi_status_t EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr efi_status_t EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr efi_status_t EFI_TIMEOUT = EFI_ERROR_BIT | 18;

// Tests the top bit only, so a warning status (nonzero with the top bit clear) does not count as
// an error; this is not the same test as s != EFI_SUCCESS. A 32-bit status that was merely
// zero-extended, such as 0x8000000e, also yields false.
constexpr bool efi_is_error(efi_status_t s) { return (s & EFI_ERROR_BIT) != 0; }

// EFI_GUID: u32, u16, u16 little-endian, then eight bytes in order.
struct KAVON_PACKED efi_guid {
    // Being little-endian integers, the first three fields sit in memory in the reverse of their
    // written byte order: a data1 of 0x5b1b31a1 is stored as a1 31 1b 5b. Raw GUID bytes copied in
    // textual order would not match.
    u32 data1;
    u16 data2;
    u16 data3;
    u8 data4[8];
};
static_assert(sizeof(efi_guid) == 16);

// The text is read as one little-endian integer, so the lowest byte, 0x49, is the leading 'I' and
// the highest, 0x54, the final 'T'.
inline constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull; // "IBI SYST"

// Common head of the system, boot services, runtime services and DXE services tables. It holds
// only fixed-width fields, so its 24 bytes are the same for both firmware widths, and function
// slots start at offset 24 in the service tables.
struct KAVON_PACKED efi_table_header {
    u64 signature;
    u32 revision;
    // Counts the bytes of the entire table, not just this header; the CRC is computed over that
    // many bytes with crc32 itself taken as zero.
    u32 header_size;
    u32 crc32;
    u32 reserved;
};
static_assert(sizeof(efi_table_header) == 24);
static_assert(offsetof(efi_table_header, revision) == 8);

// Written out separately from the 32-bit record rather than as a template on the slot width,
// because only this layout needs a padding field in the middle.
struct KAVON_PACKED efi_system_table64 {
    efi_table_header hdr;
    u64 firmware_vendor;
    u32 firmware_revision;
    // firmware_revision ends at 0x24, but the next 8-byte handle is aligned to 0x28. A packed
    // struct gets no automatic padding, so the gap has to be spelled out; without it con_in and
    // what follows would sit 4 bytes too low.
    u32 pad;
    u64 console_in_handle;
    u64 con_in;
    u64 console_out_handle;
    u64 con_out;
    u64 standard_error_handle;
    u64 std_err;
    u64 runtime_services;
    u64 boot_services;
    u64 number_of_table_entries;
    // Address of an array of number_of_table_entries records, here of type efi_config_table64; the
    // 32-bit system table points at efi_config_table32 records instead.
    u64 configuration_table;
};
static_assert(sizeof(efi_system_table64) == 0x78);
static_assert(offsetof(efi_system_table64, firmware_vendor) == 0x18);
static_assert(offsetof(efi_system_table64, con_in) == 0x30);
static_assert(offsetof(efi_system_table64, con_out) == 0x40);
static_assert(offsetof(efi_system_table64, runtime_services) == 0x58);
static_assert(offsetof(efi_system_table64, boot_services) == 0x60);
static_assert(offsetof(efi_system_table64, number_of_table_entries) == 0x68);
static_assert(offsetof(efi_system_table64, configuration_table) == 0x70);

// Twelve 4-byte fields follow the header with no gaps: 24 + 12 * 4 = 72 = 0x48. The field order
// matches the 64-bit table, with runtime_services ahead of boot_services.
struct KAVON_PACKED efi_system_table32 {
    efi_table_header hdr;
    u32 firmware_vendor;
    u32 firmware_revision;
    u32 console_in_handle;
    u32 con_in;
    u32 console_out_handle;
    u32 con_out;
    u32 standard_error_handle;
    u32 std_err;
    u32 runtime_services;
    u32 boot_services;
    u32 number_of_table_entries;
    u32 configuration_table;
};
static_assert(sizeof(efi_system_table32) == 0x48);
static_assert(offsetof(efi_system_table32, firmware_vendor) == 0x18);
static_assert(offsetof(efi_system_table32, con_in) == 0x24);
static_assert(offsetof(efi_system_table32, con_out) == 0x2c);
static_assert(offsetof(efi_system_table32, runtime_services) == 0x38);
static_assert(offsetof(efi_system_table32, boot_services) == 0x3c);
static_assert(offsetof(efi_system_table32, number_of_table_entries) == 0x40);
static_assert(offsetof(efi_system_table32, configuration_table) == 0x44);

// Array element of the configuration table. The stride depends on the width: the second entry
// starts at byte 24 here but at byte 20 in the 32-bit form, so walking with the wrong record
// misreads everything after the first GUID.
struct KAVON_PACKED efi_config_table64 {
    efi_guid vendor_guid;
    u64 vendor_table;
};
static_assert(sizeof(efi_config_table64) == 24);

struct KAVON_PACKED efi_config_table32 {
    efi_guid vendor_guid;
    u32 vendor_table;
};
static_assert(sizeof(efi_config_table32) == 20);

// EFI_BOOT_SERVICES, in table order. W is the width of a function-pointer slot.
template <class W> struct KAVON_PACKED efi_boot_services {
    // Slot n, counted from zero, lies at 24 + n * sizeof(W). Inserting, dropping or reordering a
    // field therefore changes which firmware function the later names reach.
    efi_table_header hdr;
    W raise_tpl;
    W restore_tpl;
    W allocate_pages;
    W free_pages;
    // The map key this returns must be handed to exit_boot_services. An allocation or free in
    // between can change the map, in which case the exit is refused and the map has to be fetched
    // again.
    W get_memory_map;
    W allocate_pool;
    W free_pool;
    W create_event;
    W set_timer;
    W wait_for_event;
    W signal_event;
    W close_event;
    W check_event;
    W install_protocol_interface;
    W reinstall_protocol_interface;
    W uninstall_protocol_interface;
    W handle_protocol;
    // Slot 17 has to stay even though it names no service: without it, locate_handle would move
    // from 0xb0 to 0xa8 in the 64-bit table.
    W reserved;
    W register_protocol_notify;
    W locate_handle;
    W locate_device_path;
    W install_configuration_table;
    W load_image;
    W start_image;
    W exit;
    W unload_image;
    // After this succeeds the other boot services can no longer be called, including memory
    // allocation and console output, so whatever depends on them must be finished first.
    W exit_boot_services;
    W get_next_monotonic_count;
    W stall;
    W set_watchdog_timer;
    W connect_controller;
    W disconnect_controller;
    W open_protocol;
    W close_protocol;
    W open_protocol_information;
    W protocols_per_handle;
    W locate_handle_buffer;
    W locate_protocol;
    W install_multiple_protocol_interfaces;
    W uninstall_multiple_protocol_interfaces;
    W calculate_crc32;
    W copy_mem;
    W set_mem;
    W create_event_ex;
};
using efi_boot_services64 = efi_boot_services<u64>;
using efi_boot_services32 = efi_boot_services<u32>;
// The size checks catch an added or missing slot, but not two slots swapped; the offset checks
// below cover that for the services they name.
static_assert(sizeof(efi_boot_services64) == 24 + 44 * 8);
static_assert(sizeof(efi_boot_services32) == 24 + 44 * 4);

// Checks one service in both widths at once. The expansion supplies its own semicolons, so the
// uses below carry none.
#define KAVON_EFI_BS_OFFSETS(name, o64, o32)                                                       \
    static_assert(offsetof(efi_boot_services64, name) == o64);                                     \
    static_assert(offsetof(efi_boot_services32, name) == o32);
// The two offsets follow from the slot number. allocate_pages is slot 2: 24 + 2 * 8 = 0x28 and 24
// + 2 * 4 = 0x20. Likewise locate_protocol is slot 37: 24 + 296 = 0x140 and 24 + 148 = 0xac.
KAVON_EFI_BS_OFFSETS(allocate_pages, 0x28, 0x20)
KAVON_EFI_BS_OFFSETS(free_pages, 0x30, 0x24)
KAVON_EFI_BS_OFFSETS(get_memory_map, 0x38, 0x28)
KAVON_EFI_BS_OFFSETS(allocate_pool, 0x40, 0x2c)
KAVON_EFI_BS_OFFSETS(free_pool, 0x48, 0x30)
KAVON_EFI_BS_OFFSETS(create_event, 0x50, 0x34)
KAVON_EFI_BS_OFFSETS(set_timer, 0x58, 0x38)
KAVON_EFI_BS_OFFSETS(wait_for_event, 0x60, 0x3c)
KAVON_EFI_BS_OFFSETS(close_event, 0x70, 0x44)
KAVON_EFI_BS_OFFSETS(handle_protocol, 0x98, 0x58)
KAVON_EFI_BS_OFFSETS(locate_handle, 0xb0, 0x64)
KAVON_EFI_BS_OFFSETS(locate_device_path, 0xb8, 0x68)
KAVON_EFI_BS_OFFSETS(install_configuration_table, 0xc0, 0x6c)
KAVON_EFI_BS_OFFSETS(exit, 0xd8, 0x78)
KAVON_EFI_BS_OFFSETS(exit_boot_services, 0xe8, 0x80)
KAVON_EFI_BS_OFFSETS(stall, 0xf8, 0x88)
KAVON_EFI_BS_OFFSETS(disconnect_controller, 0x110, 0x94)
KAVON_EFI_BS_OFFSETS(locate_protocol, 0x140, 0xac)
#undef KAVON_EFI_BS_OFFSETS

// EFI_RUNTIME_SERVICES, in table order.
template <class W> struct KAVON_PACKED efi_runtime_services {
    // Slots are laid out as in the boot services table: get_variable is slot 6, at 24 + 48 = 0x48
    // or 24 + 24 = 0x30. Unlike boot services, these stay callable after exit_boot_services.
    efi_table_header hdr;
    W get_time;
    W set_time;
    W get_wakeup_time;
    W set_wakeup_time;
    // Can be applied once per boot, after exit_boot_services; from then on the firmware expects to
    // be called through the new virtual addresses.
    W set_virtual_address_map;
    W convert_pointer;
    W get_variable;
    W get_next_variable_name;
    W set_variable;
    W get_next_high_monotonic_count;
    W reset_system;
    W update_capsule;
    W query_capsule_capabilities;
    W query_variable_info;
};
using efi_runtime_services64 = efi_runtime_services<u64>;
using efi_runtime_services32 = efi_runtime_services<u32>;
static_assert(offsetof(efi_runtime_services64, get_variable) == 0x48);
static_assert(offsetof(efi_runtime_services32, get_variable) == 0x30);
static_assert(offsetof(efi_runtime_services64, set_variable) == 0x58);
static_assert(offsetof(efi_runtime_services32, set_variable) == 0x38);

// EFI_BOOT_SERVICES argument values.
inline constexpr u32 EFI_ALLOCATE_ANY_PAGES = 0;
// With this type the address argument of allocate_pages is an upper limit on input and the chosen
// address on output. With EFI_ALLOCATE_ADDRESS it is the exact address wanted, and the call fails
// if that range is not free.
inline constexpr u32 EFI_ALLOCATE_MAX_ADDRESS = 1;
inline constexpr u32 EFI_ALLOCATE_ADDRESS = 2;
inline constexpr u32 EFI_LOCATE_BY_PROTOCOL = 2;
inline constexpr u32 EFI_EVT_TIMER = 0x80000000u;
// The trigger time given to set_timer is in units of 100 ns, so one second is 10,000,000. The
// stall service counts in microseconds instead.
inline constexpr u32 EFI_TIMER_RELATIVE = 2;
// The unit of page counts in allocate_pages and the memory map. The u64 type keeps byte sizes from
// being cut to 32 bits: 0x100000 pages * 4096 is 0x100000000, which a u32 cannot hold.
inline constexpr u64 EFI_PAGE_SIZE = 4096;

// EFI_MEMORY_TYPE.
enum efi_memory_type : u32 {
    // The numbers are fixed by the firmware interface. Descriptors store the type as a plain u32
    // and may carry values beyond this list, such as vendor-defined types, so code that switches
    // on it needs a default case.
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    // Boot services code and data become ordinary free memory once exit_boot_services has
    // succeeded; the two runtime types below must be preserved while runtime services are in use.
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    // Reclaimable once the ACPI tables in it have been consumed, whereas EfiACPIMemoryNVS must be
    // left untouched.
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    // Memory of a confidential guest that must be accepted before its first use; touching it
    // earlier faults.
    EfiUnacceptedMemoryType = 15,
};

// Memory attributes (EFI_MEMORY_DESCRIPTOR.Attribute).
inline constexpr u64 EFI_MEMORY_WB = 0x8;
// Execute protection: the bit set means code cannot run from the range. Like EFI_MEMORY_RO it
// removes a right, so granting that right means clearing the bit.
inline constexpr u64 EFI_MEMORY_XP = 0x4000;
inline constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr u64 EFI_MEMORY_RO = 0x20000;
// Marks memory meant for a specific purpose. Such a range can still be typed
// EfiConventionalMemory, so the type alone does not reveal it.
inline constexpr u64 EFI_MEMORY_SP = 0x40000;
inline constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;

// EFI_MEMORY_DESCRIPTOR. Firmware places descriptors a reported stride apart, which may exceed
// the 40 bytes of these fields.
struct KAVON_PACKED efi_memory_desc_t {
    // Same layout in both widths, since the addresses are 64-bit even on 32-bit firmware. Step
    // through a map by bytes, not by array index: with a reported stride of 48 the second
    // descriptor is at byte 48, while indexing would look at byte 40.
    u32 type;
    u32 pad;
    u64 phys_addr;
    // Filled in by the operating system before it passes the descriptors to
    // set_virtual_address_map.
    u64 virt_addr;
    // Counts 4096-byte pages, so the exclusive end is phys_addr + num_pages * EFI_PAGE_SIZE: 0x100
    // pages from 0x100000 end at 0x200000.
    u64 num_pages;
    u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);
static_assert(offsetof(efi_memory_desc_t, phys_addr) == 8);
static_assert(offsetof(efi_memory_desc_t, virt_addr) == 16);
static_assert(offsetof(efi_memory_desc_t, num_pages) == 24);
static_assert(offsetof(efi_memory_desc_t, attribute) == 32);

// EFI_LOADED_IMAGE_PROTOCOL (the stub reads DeviceHandle and the load options).
struct KAVON_PACKED efi_loaded_image64 {
    u32 revision;
    // Aligns parent_handle to 8; pad1 does the same for load_options, which would otherwise fall
    // at 0x34 instead of 0x38.
    u32 pad0;
    u64 parent_handle;
    u64 system_table;
    u64 device_handle;
    u64 file_path;
    u64 reserved;
    // A size in bytes, not characters; when the options are UTF-16 text the number of code units
    // is half of it.
    u32 load_options_size;
    u32 pad1;
    u64 load_options;
    u64 image_base;
    u64 image_size;
    u32 image_code_type;
    u32 image_data_type;
    u64 unload;
};
static_assert(sizeof(efi_loaded_image64) == 0x60);
static_assert(offsetof(efi_loaded_image64, device_handle) == 0x18);
static_assert(offsetof(efi_loaded_image64, load_options_size) == 0x30);
static_assert(offsetof(efi_loaded_image64, load_options) == 0x38);

// Pointers and handles shrink to 4 bytes, so device_handle falls at 0x0c rather than 0x18 and the
// padding moves: none is needed around the load options, but some is before image_size.
struct KAVON_PACKED efi_loaded_image32 {
    u32 revision;
    u32 parent_handle;
    u32 system_table;
    u32 device_handle;
    u32 file_path;
    u32 reserved;
    u32 load_options_size;
    u32 load_options;
    u32 image_base;
    u32 pad0; // ImageSize is a UINT64, naturally aligned
    u64 image_size;
    u32 image_code_type;
    u32 image_data_type;
    u32 unload;
    // Tail padding: unload ends at 0x3c, and the 8-byte alignment of image_size rounds the natural
    // size up to 0x40.
    u32 pad1;
};
static_assert(sizeof(efi_loaded_image32) == 0x40);
static_assert(offsetof(efi_loaded_image32, device_handle) == 0x0c);
static_assert(offsetof(efi_loaded_image32, load_options_size) == 0x18);
static_assert(offsetof(efi_loaded_image32, load_options) == 0x1c);
static_assert(offsetof(efi_loaded_image32, image_size) == 0x28);

// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (only the leading slots are called).
template <class W> struct KAVON_PACKED efi_simple_text_output {
    W reset;
    // Takes a null-terminated UTF-16 string, and a new line needs both a carriage return and a
    // line feed.
    W output_string;
    W test_string;
    W query_mode;
    W set_mode;
    W set_attribute;
    W clear_screen;
    W set_cursor_position;
    W enable_cursor;
    // The address of a data record describing the console state, not a function to call.
    W mode;
};
using efi_simple_text_output64 = efi_simple_text_output<u64>;
using efi_simple_text_output32 = efi_simple_text_output<u32>;
static_assert(offsetof(efi_simple_text_output64, output_string) == 8);
static_assert(offsetof(efi_simple_text_output32, output_string) == 4);

// EFI_SIMPLE_TEXT_INPUT_PROTOCOL.
template <class W> struct KAVON_PACKED efi_simple_text_input {
    W reset;
    // Does not block: it returns EFI_NOT_READY when no key is pending. To wait for a key, pass
    // wait_for_key to the wait_for_event boot service first.
    W read_key_stroke;
    W wait_for_key; // an EFI_EVENT, not a function
};
using efi_simple_text_input64 = efi_simple_text_input<u64>;
using efi_simple_text_input32 = efi_simple_text_input<u32>;
static_assert(offsetof(efi_simple_text_input64, read_key_stroke) == 8);
static_assert(offsetof(efi_simple_text_input64, wait_for_key) == 0x10);
static_assert(offsetof(efi_simple_text_input32, read_key_stroke) == 4);
static_assert(offsetof(efi_simple_text_input32, wait_for_key) == 8);

// One key press: a printable key has scan_code 0, while a key without a character, such as an
// arrow, has a scan code and unicode_char 0.
struct KAVON_PACKED efi_input_key {
    u16 scan_code;
    u16 unicode_char;
};
static_assert(sizeof(efi_input_key) == 4);

// EFI_DEVICE_PATH_PROTOCOL node header; Length covers the whole node.
struct KAVON_PACKED efi_device_path_node {
    // Nodes follow one another directly, the next starting length bytes after this one. A length
    // below 4 cannot even cover this header, and 0 would keep a walk on the same node forever, so
    // check it before stepping.
    u8 type;
    u8 subtype;
    u16 length;
};
static_assert(sizeof(efi_device_path_node) == 4);
inline constexpr u8 EFI_DEV_MEDIA = 4;
// Subtypes have meaning only together with their type: the value 4 is both the media type and,
// within it, the file path subtype.
inline constexpr u8 EFI_DEV_MEDIA_VENDOR = 3;
inline constexpr u8 EFI_DEV_MEDIA_FILE_PATH = 4;
inline constexpr u8 EFI_DEV_END = 0x7f;
// Subtype that, with type EFI_DEV_END, closes the whole path. An end node with another subtype may
// only separate two instances of a multi-instance path.
inline constexpr u8 EFI_DEV_END_ENTIRE = 0xff;

// Vendor-defined media node: header, then the vendor GUID.
struct KAVON_PACKED efi_vendor_dev_path {
    // Check that the node's length is at least 20 before reading vendor_guid. A complete path made
    // of this node alone also needs a 4-byte end node behind it, 24 bytes in total.
    efi_device_path_node header;
    efi_guid vendor_guid;
};
static_assert(sizeof(efi_vendor_dev_path) == 20);

// EFI_LOAD_OPTION, the fixed head of a boot option variable; Description follows.
struct KAVON_PACKED efi_load_option_head {
    u32 attributes;
    // Length in bytes of the device path list that comes after the null-terminated UTF-16
    // description. For the description "Linux", 12 bytes with its terminator, the list starts at 6
    // + 12 = 18 and the optional data at 18 + file_path_list_length.
    u16 file_path_list_length;
};
static_assert(sizeof(efi_load_option_head) == 6);

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: Revision is a UINT64 in both widths.
template <class W> struct KAVON_PACKED efi_simple_file_system {
    // The fixed 8-byte revision puts open_volume at offset 8 in both widths, so it cannot be
    // located as "slot 1" of W-sized slots.
    u64 revision;
    W open_volume;
};
using efi_simple_file_system64 = efi_simple_file_system<u64>;
using efi_simple_file_system32 = efi_simple_file_system<u32>;
static_assert(offsetof(efi_simple_file_system64, open_volume) == 8);
static_assert(offsetof(efi_simple_file_system32, open_volume) == 8);

// EFI_FILE_PROTOCOL: Revision is a UINT64 in both widths.
template <class W> struct KAVON_PACKED efi_file_protocol {
    // Slot n lies at 8 + n * sizeof(W), after the fixed-width revision. read is slot 3: 8 + 24 =
    // 0x20, or 8 + 12 = 0x14.
    u64 revision;
    W open;
    W close;
    // The suffix is needed because delete is a C++ keyword.
    W delete_file;
    // The size argument is in/out: it returns the bytes actually read, and a successful read of 0
    // bytes from a file means its end.
    W read;
    W write;
    W get_position;
    W set_position;
    W get_info;
    W set_info;
    W flush;
};
using efi_file_protocol64 = efi_file_protocol<u64>;
using efi_file_protocol32 = efi_file_protocol<u32>;
static_assert(offsetof(efi_file_protocol64, open) == 0x08);
static_assert(offsetof(efi_file_protocol64, close) == 0x10);
static_assert(offsetof(efi_file_protocol64, read) == 0x20);
static_assert(offsetof(efi_file_protocol64, get_info) == 0x40);
static_assert(offsetof(efi_file_protocol32, open) == 0x08);
static_assert(offsetof(efi_file_protocol32, close) == 0x0c);
static_assert(offsetof(efi_file_protocol32, read) == 0x14);
static_assert(offsetof(efi_file_protocol32, get_info) == 0x24);
// A u64 because the open mode argument is 64 bits wide in both widths, which makes it take two
// 4-byte stack slots in a 32-bit call.
inline constexpr u64 EFI_FILE_MODE_READ = 1;

// EFI_FILE_INFO head; the file name follows.
struct KAVON_PACKED efi_file_info {
    // Size of this record including the name, as opposed to file_size, the length of the contents.
    // The buffer for get_info must hold both parts: for the name "initrd", 80 + 14 = 94 bytes.
    u64 size;
    u64 file_size;
    u64 physical_size;
    u8 create_time[16];
    u8 last_access_time[16];
    u8 modification_time[16];
    u64 attribute;
};
static_assert(sizeof(efi_file_info) == 0x50);
static_assert(offsetof(efi_file_info, file_size) == 8);

// EFI_LOAD_FILE2_PROTOCOL.
template <class W> struct KAVON_PACKED efi_load_file2 {
    // Called with a null buffer, it reports the size needed and returns EFI_BUFFER_TOO_SMALL; a
    // second call with a buffer that large loads the data.
    W load_file;
};

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL.
template <class W> struct KAVON_PACKED efi_device_path_from_text {
    W convert_text_to_device_node;
    // The input is UTF-16 text. The resulting path is allocated from pool, and the caller releases
    // it with free_pool.
    W convert_text_to_device_path;
};
using efi_device_path_from_text64 = efi_device_path_from_text<u64>;
using efi_device_path_from_text32 = efi_device_path_from_text<u32>;
static_assert(offsetof(efi_device_path_from_text64, convert_text_to_device_path) == 8);
static_assert(offsetof(efi_device_path_from_text32, convert_text_to_device_path) == 4);

// EFI_MEMORY_ATTRIBUTE_PROTOCOL.
template <class W> struct KAVON_PACKED efi_memory_attribute_protocol {
    W get_memory_attributes;
    // Adds the given bits and leaves the others as they were; removing a bit takes
    // clear_memory_attributes. Turning writable data into read-only code thus takes two calls: set
    // EFI_MEMORY_RO, clear EFI_MEMORY_XP.
    W set_memory_attributes;
    W clear_memory_attributes;
};
using efi_memory_attribute_protocol64 = efi_memory_attribute_protocol<u64>;
using efi_memory_attribute_protocol32 = efi_memory_attribute_protocol<u32>;
static_assert(offsetof(efi_memory_attribute_protocol64, set_memory_attributes) == 8);
static_assert(offsetof(efi_memory_attribute_protocol64, clear_memory_attributes) == 0x10);
static_assert(offsetof(efi_memory_attribute_protocol32, set_memory_attributes) == 4);
static_assert(offsetof(efi_memory_attribute_protocol32, clear_memory_attributes) == 8);

// DXE services table (PI): only the leading memory-space services are called.
inline constexpr u64 EFI_DXE_SERVICES_SIGNATURE = 0x565245535f455844ull; // "DXE_SERV"
template <class W> struct KAVON_PACKED efi_dxe_services {
    // The signature in this header is EFI_DXE_SERVICES_SIGNATURE. With 24 bytes of header,
    // set_memory_space_attributes, slot 5, is at 24 + 40 = 0x40 or 24 + 20 = 0x2c.
    efi_table_header hdr;
    W add_memory_space;
    W allocate_memory_space;
    W free_memory_space;
    W remove_memory_space;
    W get_memory_space_descriptor;
    W set_memory_space_attributes;
};
using efi_dxe_services64 = efi_dxe_services<u64>;
using efi_dxe_services32 = efi_dxe_services<u32>;
static_assert(offsetof(efi_dxe_services64, get_memory_space_descriptor) == 0x38);
static_assert(offsetof(efi_dxe_services64, set_memory_space_attributes) == 0x40);
static_assert(offsetof(efi_dxe_services32, get_memory_space_descriptor) == 0x28);
static_assert(offsetof(efi_dxe_services32, set_memory_space_attributes) == 0x2c);

// EFI_GCD_MEMORY_SPACE_DESCRIPTOR in its 64-bit form; 32-bit firmware writes the same first five
// fields at the same offsets and shorter handles behind them, so this record holds either.
struct KAVON_PACKED efi_gcd_memory_space_desc {
    u64 base_address;
    u64 length;
    // What the range can support, while attributes holds what is currently in force.
    u64 capabilities;
    u64 attributes;
    u32 gcd_memory_type;
    // 32-bit firmware writes its first handle here, at 0x24, and its second at 0x28, inside
    // image_handle. After a 32-bit call only the fields up to gcd_memory_type can be read by name.
    u32 pad;
    u64 image_handle;
    u64 device_handle;
};
static_assert(sizeof(efi_gcd_memory_space_desc) == 0x38);
static_assert(offsetof(efi_gcd_memory_space_desc, attributes) == 0x18);
static_assert(offsetof(efi_gcd_memory_space_desc, gcd_memory_type) == 0x20);
// GCD memory types have their own numbering: 2 is system memory here but EfiLoaderData in
// efi_memory_type.
inline constexpr u32 EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY = 2;

// Protocol and table GUIDs (values from the UEFI and PI specifications).
inline constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
inline constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Names a kind of information rather than a protocol: it is passed to get_info to request an
// efi_file_info.
inline constexpr efi_guid EFI_FILE_INFO_GUID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
inline constexpr efi_guid EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
// Matched against vendor_guid in the configuration table, not looked up with locate_protocol.
inline constexpr efi_guid EFI_DXE_SERVICES_TABLE_GUID = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
// Configuration tables that carry the ACPI root pointer: ACPI 2.0 and later, then ACPI 1.0.
inline constexpr efi_guid ACPI_20_TABLE_GUID = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
// Firmware may publish both ACPI entries, so search for the 2.0 one first and use this only as a
// fallback.
inline constexpr efi_guid ACPI_TABLE_GUID = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Variable services (UEFI 8.2): attributes and the vendor GUID of the global variables.
inline constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// Runtime access is valid only together with EFI_VARIABLE_BOOTSERVICE_ACCESS. A persistent
// variable visible to the running system therefore has 0x1 | 0x2 | 0x4 = 0x7.
inline constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;
// A variable is identified by its name and vendor GUID together, so the same name under another
// GUID is a different variable.
inline constexpr efi_guid EFI_GLOBAL_VARIABLE_GUID = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// EFI_RNG_PROTOCOL (UEFI 37.5). GetRNG(This, algorithm or null for the default, length, buffer).
template <class W> struct KAVON_PACKED efi_rng_protocol {
    W get_info;
    W get_rng;
};
static_assert(offsetof(efi_rng_protocol<u64>, get_rng) == 8);
static_assert(offsetof(efi_rng_protocol<u32>, get_rng) == 4);
inline constexpr efi_guid EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// Requests raw entropy rather than the output of a deterministic generator, which suits seeding.
// Firmware may answer EFI_UNSUPPORTED, in which case a null algorithm still selects its default.
inline constexpr efi_guid EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
