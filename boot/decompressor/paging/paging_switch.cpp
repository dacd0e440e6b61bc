// The paging-level switch of the legacy and protected-mode path.
#include "paging/paging_switch.h"

#include "boot_env.h"
#include "paging/ident_map.h"
#include "paging/paging_cpu.h"
#include "phys_mem.h"

#include <kavon/boot_params_keep.h>
#include <kavon/cpu_ops.h>
#include <kavon/e820.h>
#include <kavon/ktl/utility.h>

namespace {

// A BIOS base-memory size outside 128 KiB to 636 KiB is not believed; the upper bound then stands
// in for it.
constexpr u64 bios_area_lowest = 0x20000;
constexpr u64 bios_area_highest = 0x9f000;
constexpr u64 bda_base_memory_kib = 0x413;
constexpr u64 bda_ebda_segment = 0x40e;
constexpr u64 new_top_entry_flags = 0x67; // present, writable, user, accessed, dirty
constexpr u64 cr4_la57 = 1ull << 12;
constexpr u32 cpuid_ecx_la57 = 1u << 16;

// The low memory the switch borrows, kept here while the trampoline occupies it.
u8 trampoline_save_area[trampoline_block_size] __attribute__((aligned(4096)));

u64 lowmem_ceiling(u64 bp)
{
    u32 signature = phys_read32(bp + bp_offset::efi_loader_signature);
    if (signature == EFI_LOADER_SIGNATURE_32 || signature == EFI_LOADER_SIGNATURE_64)
        return bios_area_highest; // EFI machines need not have a BIOS data area
    // The BIOS word counts KiB: 639 gives 0x9fc00, above the highest bound, so the ceiling becomes
    // 0x9f000.
    u64 ceiling = u64(phys_read16(bda_base_memory_kib)) * 1024;
    u64 ebda = u64(phys_read16(bda_ebda_segment)) * 16;
    if (ceiling < bios_area_lowest || ceiling > bios_area_highest)
        ceiling = bios_area_highest;
    // The EBDA segment can only lower the ceiling; 0x9c00 gives 0x9c000.
    if (ebda > bios_area_lowest && ebda < ceiling)
        ceiling = ebda;
    return ktl::align_down(ceiling, page_size_4k);
}

bool wants_five_levels()
{
    // Any answer but "absent" means four levels; a block without a command line answers -1.
    if (boot_cmdline_find_option_bool("no5lvl") != 0)
        return false;
    // Leaf 7 may be queried only if leaf 0 reports it as supported.
    if (cpu_ops::cpuid(0, 0).eax < 7)
        return false;
    return (cpu_ops::cpuid(7, 0).ecx & cpuid_ecx_la57) != 0;
}

} // namespace

u64 find_trampoline_block(u64 bp)
{
    const u64 ceiling = lowmem_ceiling(bp);
    u32 entries = ktl::min<u32>(phys_read8(bp + bp_offset::e820_entries), BOOT_E820_TABLE_ENTRIES);
    // Walks from the last entry down, so a map in ascending order yields its highest fitting
    // block.
    for (u32 i = entries; i-- > 0;) {
        u64 at = bp + bp_offset::e820_table + u64(i) * sizeof(boot_e820_entry);
        u64 start = phys_read64(at + offsetof(boot_e820_entry, addr));
        u64 size = phys_read64(at + offsetof(boot_e820_entry, size));
        u32 type = phys_read32(at + offsetof(boot_e820_entry, type));
        if (start >= ceiling || type != E820_TYPE_RAM)
            continue;
        // Comparing with the room left below the ceiling keeps start + size from overflowing.
        u64 end = size > ceiling - start ? ceiling : start + size;
        end = ktl::align_down(end, page_size_4k);
        // With start 0 and end 0x1000 this wraps to 2^64 - 0x1000, passes the first check and
        // leaves the loop at the second, for the fallback below.
        u64 block = end - trampoline_block_size; // modulo 2^64, as the check below expects
        if (block < start)
            continue;
        if (block > ceiling)
            break;
        return block;
    }
    return ceiling - trampoline_block_size;
}

void switch_paging_levels(boot_params *bp, u64 top_table_page)
{
    const u64 block_params = reinterpret_cast<u64>(bp);
    sanitize_boot_params(bp);
    current_boot_params = bp;

    const bool five = wants_five_levels();
    if (five) {
        five_level_paging = 1;
        top_level_shift = 48;
        p4d_entry_count = 512;
    }
    // LA57 already matches the choice, so top_table_page stays unwritten and CR3 unchanged.
    if (((paging_cpu::read_cr4() & cr4_la57) != 0) == five)
        return;

    const u64 block = find_trampoline_block(block_params);
    const u64 code = block + page_size_4k;
    // The block's first page becomes the new top table, the second the trampoline. Saving must
    // come before zeroing, which also leaves the unused table entries not present.
    phys_read_bytes(block, trampoline_save_area, trampoline_block_size);
    phys_zero(block, trampoline_block_size);
    phys_write_bytes(code, paging_mode_trampoline, paging_mode_trampoline_size);
    u64 field = code + trampoline_jump_offset;
    // The block lies below 1 MiB, so its address fits the 32-bit field.
    phys_write32(field, phys_read32(field) + static_cast<u32>(code));

    u64 current_top = paging_switch_table_of(paging_cpu::read_cr3());
    if (five)
        phys_write64(block, current_top | new_top_entry_flags); // the old top becomes the P4D
    else
        phys_copy(block, paging_switch_table_of(phys_read64(current_top)), page_size_4k);

    paging_cpu::call_trampoline(code, block);

    // CR3 still points into the borrowed block. The table must be copied out and CR3 reloaded
    // before the old bytes return, or they would overwrite the live top table.
    phys_copy(top_table_page, block, page_size_4k);
    paging_cpu::write_cr3(top_table_page);
    phys_write_bytes(block, trampoline_save_area, trampoline_block_size);
}
