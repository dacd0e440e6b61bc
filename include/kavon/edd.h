// BIOS Enhanced Disk Drive records as the setup program collects them: the INT 13h AH=48h result
// buffer (T13 "BIOS Enhanced Disk Drive Services") behind a few words of legacy geometry.
#pragma once
#include <kavon/ktl/types.h>

// Fixes the byte layout of one drive's BIOS disk data, so that code filling boot_params and code
// reading it agree on every offset. The 74-byte parameter buffer is nested in an 82-byte record,
// behind 8 bytes of drive number, version, interface support and legacy geometry. Packing removes
// all padding, and the assertions stop the build if an edit moves a checked field.
struct edd_device_params {
    u16 length;
    u16 info_flags;
    u32 num_default_cylinders;
    u32 num_default_heads;
    u32 sectors_per_track;
    u64 number_of_sectors;
    u16 bytes_per_sector;
    // Packing matters here: the field sits at 26, right after a u16 at 24, where natural alignment
    // would push it to 28 and shift what follows.
    u32 dpte_ptr;
    u16 key;
    u8 device_path_info_length;
    // The reserved names carry their offset in hexadecimal: 0x21 is 33, 0x22 is 34 and 0x48 is 72.
    u8 reserved_21;
    u16 reserved_22;
    u8 host_bus_type[4];
    u8 interface_type[8];
    u8 interface_path[8]; // meaning depends on host_bus_type
    u8 device_path[16];   // meaning depends on interface_type
    u8 reserved_48;
    u8 checksum;
} KAVON_PACKED;
static_assert(sizeof(edd_device_params) == 74);
static_assert(__builtin_offsetof(edd_device_params, length) == 0);
static_assert(__builtin_offsetof(edd_device_params, info_flags) == 2);
static_assert(__builtin_offsetof(edd_device_params, num_default_cylinders) == 4);
static_assert(__builtin_offsetof(edd_device_params, num_default_heads) == 8);
static_assert(__builtin_offsetof(edd_device_params, sectors_per_track) == 12);
static_assert(__builtin_offsetof(edd_device_params, number_of_sectors) == 16);
static_assert(__builtin_offsetof(edd_device_params, bytes_per_sector) == 24);
static_assert(__builtin_offsetof(edd_device_params, dpte_ptr) == 26);
static_assert(__builtin_offsetof(edd_device_params, key) == 30);
static_assert(__builtin_offsetof(edd_device_params, device_path_info_length) == 32);
static_assert(__builtin_offsetof(edd_device_params, host_bus_type) == 36);
static_assert(__builtin_offsetof(edd_device_params, interface_type) == 40);
static_assert(__builtin_offsetof(edd_device_params, interface_path) == 48);
static_assert(__builtin_offsetof(edd_device_params, device_path) == 56);
static_assert(__builtin_offsetof(edd_device_params, checksum) == 73);

struct edd_info {
    u8 device; // BIOS drive number
    u8 version;
    u16 interface_support;
    u16 legacy_max_cylinder;
    u8 legacy_max_head;
    u8 legacy_sectors_per_track;
    edd_device_params params;
} KAVON_PACKED;
// 8 + 74 bytes. This is also the array stride, so in a second record number_of_sectors lies at 82
// + 8 + 16 = 106, not 8-byte aligned; avoid plain u64 pointers to it.
static_assert(sizeof(edd_info) == 82);
static_assert(__builtin_offsetof(edd_info, device) == 0);
static_assert(__builtin_offsetof(edd_info, version) == 1);
static_assert(__builtin_offsetof(edd_info, interface_support) == 2);
static_assert(__builtin_offsetof(edd_info, legacy_max_cylinder) == 4);
static_assert(__builtin_offsetof(edd_info, legacy_max_head) == 6);
static_assert(__builtin_offsetof(edd_info, legacy_sectors_per_track) == 7);
static_assert(__builtin_offsetof(edd_info, params) == 8);

// Capacities of boot_params::eddbuf and boot_params::edd_mbr_sig_buffer.
inline constexpr u32 EDDBUF_ENTRIES = 6;
// Separate from the limit above: index 6 is valid for signatures but past the end of eddbuf.
inline constexpr u32 EDD_MBR_SIG_ENTRIES = 16;
