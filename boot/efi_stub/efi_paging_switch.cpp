// The paging-level switch on the EFI paths. The firmware chose the level the stub runs on; the
// kernel core gets five levels when the processor has them, unless "no5lvl" says four. 32-bit
// firmware gets no switch: its path runs on entry_32bit's 4-level map.
#include "efi_paging_switch.h"

#include "efi_later.h"
#include "efi_memory.h"
#include "efi_options.h"

#include "paging/paging_cpu.h"
#include "paging/paging_switch.h"

#include <kavon/bootlib/string.h>
#include <kavon/cpu_ops.h>

extern "C" {
u64 la57_trampoline;
const u64 trampoline_gdt[3] = {0, 0x00cf9b000000ffffull, 0x00af9b000000ffffull};
}

namespace {

constexpr u64 kBlockSize = 2 * page_size_4k;
constexpr u64 kBelow4GiB = 0xffffffffull;
constexpr u8 kNop = 0x90;
constexpr u64 kCr4La57 = 1ull << 12;
constexpr u32 kCpuidLa57 = 1u << 16;
constexpr u64 kNewTopEntryFlags = 0x67; // present, writable, user, accessed, dirty

bool processor_has_la57()
{
    if (cpu_ops::cpuid(0, 0).eax < 7)
        return false;
    return (cpu_ops::cpuid(7, 0).ecx & kCpuidLa57) != 0;
}

u8 *at(u64 address) { return reinterpret_cast<u8 *>(uintptr_t(address)); }

} // namespace

extern "C" efi_status_t efi_setup_5level_paging(void)
{
    if (!efi::fw64() || !processor_has_la57())
        return EFI_SUCCESS;

    u64 block = 0;
    efi_status_t status = efi_pages_alloc_below(kBlockSize, &block, kBelow4GiB);
    if (status != EFI_SUCCESS)
        return status;
    memcpy(at(block), paging_mode_trampoline, paging_mode_trampoline_size);
    memset(at(block + paging_mode_trampoline_size), kNop, page_size_4k - paging_mode_trampoline_size);
    u32 target;
    memcpy(&target, at(block + trampoline_jump_offset), sizeof(target));
    target += u32(block);
    memcpy(at(block + trampoline_jump_offset), &target, sizeof(target));

    // Code the firmware keeps non-executable would fault at the switch, after boot services are
    // gone: then there is no switch, and the kernel core starts on the firmware's level.
    if (efi_range_make_executable(block, page_size_4k) == EFI_SUCCESS)
        la57_trampoline = block;
    return EFI_SUCCESS;
}

extern "C" void efi_paging_mode_switch(void)
{
    const bool five_now = (paging_cpu::read_cr4() & kCr4La57) != 0;
    if (efi_opt_no5lvl != five_now || !la57_trampoline)
        return;

    const u64 table_page = la57_trampoline + page_size_4k;
    const u64 current_top = paging_switch_table_of(paging_cpu::read_cr3());
    u64 new_top;
    if (!five_now) {
        // The firmware's top table becomes the only fourth-level table below a new top.
        memset(at(table_page), 0, page_size_4k);
        const u64 entry = current_top | kNewTopEntryFlags;
        memcpy(at(table_page), &entry, sizeof(entry));
        new_top = table_page;
    } else {
        u64 entry;
        memcpy(&entry, at(current_top), sizeof(entry));
        new_top = paging_switch_table_of(entry);
        // The trampoline loads CR3 in 32-bit mode: a table above 4 GiB is copied below first.
        if (new_top > kBelow4GiB) {
            memcpy(at(table_page), at(new_top), page_size_4k);
            new_top = table_page;
        }
    }
    const desc_ptr gdt{sizeof(trampoline_gdt) - 1, u64(uintptr_t(trampoline_gdt))};
    efi_paging_cpu::switch_levels(gdt, la57_trampoline, new_top);
}
