// Records of the boot image file: the MS-DOS stub header, PE32+ headers and section table
// (Microsoft PE and COFF Specification), the mixed-mode entry table that 32-bit UEFI firmware
// reads, and kernel_info. The setup header itself is struct setup_header (kavon/boot_params.h).
#pragma once
#include <kavon/ktl/types.h>

namespace image {

struct KAVON_PACKED mz_header {
    u8 magic[2]; // "MZ"
    u8 unused[0x36];
    u32 stub_marker; // 0x818223cd, at 0x38
    u32 e_lfanew;    // offset of the PE signature
};
static_assert(sizeof(mz_header) == 0x40);
static_assert(__builtin_offsetof(mz_header, stub_marker) == 0x38);
static_assert(__builtin_offsetof(mz_header, e_lfanew) == 0x3c);

struct KAVON_PACKED coff_header {
    u16 machine;
    u16 number_of_sections;
    u32 time_date_stamp;
    u32 pointer_to_symbol_table;
    u32 number_of_symbols;
    u16 size_of_optional_header;
    u16 characteristics;
};
static_assert(sizeof(coff_header) == 20);

struct KAVON_PACKED data_directory {
    u32 virtual_address; // a file offset for the certificate table
    u32 size;
};
static_assert(sizeof(data_directory) == 8);

inline constexpr u32 pe_directory_count = 6;
inline constexpr u32 pe_certificate_directory = 4;

struct KAVON_PACKED pe32plus_optional_header {
    u16 magic;
    u8 major_linker_version;
    u8 minor_linker_version;
    u32 size_of_code;
    u32 size_of_initialized_data;
    u32 size_of_uninitialized_data;
    u32 address_of_entry_point;
    u32 base_of_code;
    u64 image_base;
    u32 section_alignment;
    u32 file_alignment;
    u16 major_operating_system_version;
    u16 minor_operating_system_version;
    u16 major_image_version;
    u16 minor_image_version;
    u16 major_subsystem_version;
    u16 minor_subsystem_version;
    u32 win32_version_value;
    u32 size_of_image;
    u32 size_of_headers;
    u32 checksum;
    u16 subsystem;
    u16 dll_characteristics;
    u64 size_of_stack_reserve;
    u64 size_of_stack_commit;
    u64 size_of_heap_reserve;
    u64 size_of_heap_commit;
    u32 loader_flags;
    u32 number_of_rva_and_sizes;
    data_directory directories[pe_directory_count];
};
static_assert(sizeof(pe32plus_optional_header) == 0xa0);
static_assert(__builtin_offsetof(pe32plus_optional_header, address_of_entry_point) == 16);
static_assert(__builtin_offsetof(pe32plus_optional_header, image_base) == 24);
static_assert(__builtin_offsetof(pe32plus_optional_header, size_of_image) == 56);
static_assert(__builtin_offsetof(pe32plus_optional_header, checksum) == 64);
static_assert(__builtin_offsetof(pe32plus_optional_header, subsystem) == 68);
static_assert(__builtin_offsetof(pe32plus_optional_header, number_of_rva_and_sizes) == 108);
static_assert(__builtin_offsetof(pe32plus_optional_header, directories) == 112);

struct KAVON_PACKED pe_section_header {
    char name[8];
    u32 virtual_size;
    u32 virtual_address;
    u32 size_of_raw_data;
    u32 pointer_to_raw_data;
    u32 pointer_to_relocations;
    u32 pointer_to_line_numbers;
    u16 number_of_relocations;
    u16 number_of_line_numbers;
    u32 characteristics;
};
static_assert(sizeof(pe_section_header) == 40);
static_assert(__builtin_offsetof(pe_section_header, characteristics) == 36);

inline constexpr u32 pe_section_count = 4;

// Everything from the PE signature to the end of the section table.
struct KAVON_PACKED pe_headers {
    u8 signature[4]; // "PE\0\0"
    coff_header coff;
    pe32plus_optional_header optional;
    pe_section_header sections[pe_section_count];
};
static_assert(sizeof(pe_headers) == 0x158);

inline constexpr u32 pe_headers_offset = 0x40;
inline constexpr u32 pe_checksum_offset =
    pe_headers_offset + __builtin_offsetof(pe_headers, optional) + __builtin_offsetof(pe32plus_optional_header, checksum);
inline constexpr u32 pe_certificate_directory_offset =
    pe_headers_offset + __builtin_offsetof(pe_headers, optional) +
    __builtin_offsetof(pe32plus_optional_header, directories) + pe_certificate_directory * sizeof(data_directory);
static_assert(pe_checksum_offset == 0x98);

// The mixed-mode entry table at the start of the .compat section: entries {type, size, data},
// ended by a type byte of 0. Type 1 names the PE entry for another machine type.
struct KAVON_PACKED compat_entry {
    u8 type;
    u8 size; // bytes of the whole entry
    u16 machine;
    u32 entry_point; // relative virtual address
};
static_assert(sizeof(compat_entry) == 8);
inline constexpr u8 compat_entry_pe_entry = 1;
inline constexpr u16 pe_machine_i386 = 0x014c;
inline constexpr u32 compat_entry_table_size = 0x20;

// kernel_info, read only by loaders; four zero bytes follow it in the image.
struct KAVON_PACKED kernel_info_record {
    u32 magic; // "KToP"
    u32 fixed_size;
    u32 overall_size;
    u32 max_setup_data_type;
};
static_assert(sizeof(kernel_info_record) == 16);
inline constexpr u32 kernel_info_magic = 0x506f544b; // "KToP"
inline constexpr u32 kernel_info_reserved_size = sizeof(kernel_info_record) + 4;

inline constexpr u32 setup_tail_marker_value = 0x5a5aaa55;

} // namespace image
