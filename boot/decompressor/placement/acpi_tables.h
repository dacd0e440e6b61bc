// ACPI records the decompressor reads in firmware memory (ACPI Specification 6.5: RSDP 5.2.5.3,
// system description table header 5.2.6, SRAT 5.2.16 with its memory affinity structure 5.2.16.2).
#pragma once
#include <kavon/ktl/types.h>

#include <stddef.h>

struct acpi_rsdp {
    char signature[8]; // "RSD PTR "
    u8 checksum;       // the first 20 bytes sum to 0
    char oem_id[6];
    u8 revision; // 0 for ACPI 1.0; 2 and above add the fields from length on
    u32 rsdt_address;
    u32 length;
    u64 xsdt_address;
    u8 extended_checksum; // the first 36 bytes sum to 0
    u8 reserved[3];
} KAVON_PACKED;
static_assert(sizeof(acpi_rsdp) == 36);
static_assert(offsetof(acpi_rsdp, checksum) == 8);
static_assert(offsetof(acpi_rsdp, revision) == 15);
static_assert(offsetof(acpi_rsdp, rsdt_address) == 16);
static_assert(offsetof(acpi_rsdp, length) == 20);
static_assert(offsetof(acpi_rsdp, xsdt_address) == 24);
static_assert(offsetof(acpi_rsdp, extended_checksum) == 32);
inline constexpr u32 acpi_rsdp_v1_size = 20; // what the 1.0 checksum covers

struct acpi_table_header {
    char signature[4];
    u32 length; // of the whole table, header included
    u8 revision;
    u8 checksum;
    char oem_id[6];
    char oem_table_id[8];
    u32 oem_revision;
    u32 creator_id;
    u32 creator_revision;
} KAVON_PACKED;
static_assert(sizeof(acpi_table_header) == 36);
static_assert(offsetof(acpi_table_header, length) == 4);

// The SRAT: the common header, 12 reserved bytes, then subtables {type, length, ...}.
inline constexpr u32 acpi_srat_subtables_offset = 48;

struct acpi_subtable_header {
    u8 type;
    u8 length;
} KAVON_PACKED;
static_assert(sizeof(acpi_subtable_header) == 2);

inline constexpr u8 acpi_srat_memory_affinity = 1;

struct acpi_srat_mem_affinity {
    acpi_subtable_header header;
    u32 proximity_domain;
    u16 reserved_06;
    u64 base_address;
    u64 length;
    u32 reserved_18;
    u32 flags;
    u64 reserved_20;
} KAVON_PACKED;
static_assert(sizeof(acpi_srat_mem_affinity) == 40);
static_assert(offsetof(acpi_srat_mem_affinity, base_address) == 8);
static_assert(offsetof(acpi_srat_mem_affinity, length) == 16);
static_assert(offsetof(acpi_srat_mem_affinity, flags) == 28);
inline constexpr u32 acpi_srat_mem_hot_pluggable = 1u << 1;
