// The unaccepted-memory table: a bitmap of memory the firmware of a confidential guest handed
// over without accepting it. The EFI stub creates it (or adopts the firmware's) and installs it as
// a configuration table; the legacy path finds the firmware's; the kernel core takes it over.
#pragma once
#include <kavon/efi/uefi.h>

inline constexpr efi_guid KAVON_UNACCEPTED_TABLE_GUID = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

// Bit n set: [phys_base + n * unit_size, phys_base + (n + 1) * unit_size) is not yet accepted.
// The bitmap is read as 64-bit little-endian words; memory outside the window of
// size * 8 * unit_size bytes from phys_base counts as accepted.
struct KAVON_PACKED efi_unaccepted_memory {
    u32 version;
    u32 unit_size; // bytes per bit
    u64 phys_base;
    u64 size; // bitmap bytes
    u64 bitmap[];
};
static_assert(sizeof(efi_unaccepted_memory) == 24);
static_assert(offsetof(efi_unaccepted_memory, unit_size) == 4);
static_assert(offsetof(efi_unaccepted_memory, phys_base) == 8);
static_assert(offsetof(efi_unaccepted_memory, size) == 16);
static_assert(offsetof(efi_unaccepted_memory, bitmap) == 24);

inline constexpr u32 EFI_UNACCEPTED_TABLE_VERSION = 1;
// The unit of the tables the EFI stub creates.
inline constexpr u32 EFI_UNACCEPTED_UNIT_SIZE = 0x200000;

// Whether a table can be used: its version is the one known, and its unit is not 0 (every
// position in the bitmap is a division by it).
inline bool efi_unaccepted_table_usable(const efi_unaccepted_memory &t)
{
    return t.version == EFI_UNACCEPTED_TABLE_VERSION && t.unit_size != 0;
}
