// The memory-map entry every boot path hands to the kernel core, in the layout of the INT 15h
// E820h service (ACPI specification, "System Address Map Interfaces").
#pragma once
#include <kavon/ktl/types.h>

struct boot_e820_entry {
    u64 addr;
    u64 size;
    u32 type;
} KAVON_PACKED;
static_assert(sizeof(boot_e820_entry) == 20);
static_assert(__builtin_offsetof(boot_e820_entry, addr) == 0);
static_assert(__builtin_offsetof(boot_e820_entry, size) == 8);
static_assert(__builtin_offsetof(boot_e820_entry, type) == 16);

// Values of boot_e820_entry::type. The field stays a plain u32 because firmware and loaders put
// values there that this list does not know.
enum e820_type : u32 {
    E820_TYPE_RAM = 1,
    E820_TYPE_RESERVED = 2,
    E820_TYPE_ACPI = 3,
    E820_TYPE_NVS = 4,
    E820_TYPE_UNUSABLE = 5,
    E820_TYPE_PMEM = 7,
    E820_TYPE_PRAM = 12,
    E820_TYPE_RESERVED_KERN = 128,
    E820_TYPE_SOFT_RESERVED = 0xefffffff,
};

// Entries that fit in boot_params::e820_table; the rest travel as a memory-map overflow record.
inline constexpr u32 BOOT_E820_TABLE_ENTRIES = 128;
