// Firmware memory services of the EFI stub: memory-map snapshots, page allocation below a limit
// and at a random slot, and making ranges executable.
#pragma once
#include "efi_call.h"

#include <kavon/efi/kavon_tables.h>

extern "C" {
// Reads the current map into a new pool block with room for 32 more descriptors. With publish
// the block is ACPI-reclaim pool installed as the KAVON_MEMMAP_TABLE_GUID table before the map is
// read; else loader-data pool. EFI_LOAD_ERROR when the size query does not ask for a buffer.
efi_status_t efi_fetch_memory_map(efi_memmap_snapshot **map, bool publish);
// Reads the current map again into map's block (capacity_bytes of room), and its key, stride and
// revision; EFI_LOAD_ERROR for a stride below the descriptor's size. Calls GetMemoryMap alone, so
// it may run between a failed ExitBootServices and its retry. map is changed only on success.
efi_status_t efi_memmap_read(efi_memmap_snapshot *map);
// Whole pages of EfiLoaderData whose highest byte is at or below max (and below 4 GiB on 32-bit
// firmware). *addr is written only on success.
efi_status_t efi_pages_alloc_below(u64 size, u64 *addr, u64 max);
// Frees an allocation of size bytes (rounded up to pages) at addr; nothing when size is 0.
void efi_pages_free(u64 size, u64 addr);
// size bytes (rounded up to pages) at an align-aligned address of conventional memory in
// [min, limit], the slot chosen by seed among all slots; mirrored memory only when there is any.
efi_status_t efi_alloc_pages_at_random_slot(u64 size, u64 align, u64 *addr, u32 seed, u32 type,
                                            u64 min, u64 limit);
// Makes [start, start + size) executable (and read-only where the memory attribute protocol
// does it).
efi_status_t efi_range_make_executable(u64 start, u64 size);
// Marks the code part of an image read-only and executable and the rest non-executable.
void efi_protect_image_sections(u64 base, u64 size, u64 code_size);
}
