// Entering the kernel core's paging level: the choice between four and five levels, the
// borrowed low-memory block that holds the trampoline, and the switch itself.
#pragma once
#include "paging/ident_map.h"

#include <kavon/ktl/types.h>

struct boot_params;

extern "C" {
// Position-independent code that toggles CR4.LA57 with paging off; both boot paths copy it below
// 4 GiB and add the copy's address to the 32-bit field at trampoline_jump_offset.
extern const u8 paging_mode_trampoline[];
extern const u16 trampoline_jump_offset;

void switch_paging_levels(struct boot_params *bp, u64 top_table_page);
}

inline constexpr u64 paging_mode_trampoline_size = 160;
inline constexpr u64 trampoline_block_size = 0x2000;

// The start of the 8 KiB low-memory block the switch borrows, from the BIOS data area (unless an
// EFI loader booted us) and the memory map of the block.
u64 find_trampoline_block(u64 bp);

// The table a top-level entry (or CR3) points to, without the encryption bit.
inline u64 paging_switch_table_of(u64 entry)
{
    return entry & physical_address_mask & ~encryption_mask & ~(page_size_4k - 1);
}
