/*
 * Extends the early page tables so that RAM above 4 GiB is reachable at DIRECT_MAP_BASE, and tells
 * whether a range is mapped there. New directories come from the image's brk area, so
 * direct_map_extend needs no page allocator. Extending and checking walk the same tables through
 * phys_to_virt, so a table must itself lie in memory that is already mapped.
 */
#include "mm/direct_map.h"
#include "arch/cpu.h"
#include "lib/klib.h"
#include "mm/page_alloc.h"

extern "C" u64 early_pml4[512];
extern "C" u64 sme_me_mask;
extern "C" u64 kernel_phys_base;
extern "C" char _text[], __brk_base[], __brk_limit[];

namespace {
constexpr u64 PTE_PRESENT = 1, PTE_WRITE = 2, PTE_LARGE = 0x80;
constexpr u64 ADDR_MASK = 0x000ffffffffff000;
constexpr u64 PML4_DIRECT_INDEX = (DIRECT_MAP_BASE >> 39) & 511;
constexpr u64 GIB = u64{1} << 30, MIB2 = u64{1} << 21;
char *brk_next = __brk_base;
u64 gib_pages, mib2_pages; // mapped above the early limit

// The memory-encryption bit can lie within the address bits, so it is removed along with the
// flags.
u64 *table_at(u64 entry) { return static_cast<u64 *>(phys_to_virt(entry & ADDR_MASK & ~sme_me_mask)); }
u64 *direct_pdpt() { return table_at(early_pml4[PML4_DIRECT_INDEX]); }

bool has_gib_pages() { return cpu::cpuid(0x80000000).eax >= 0x80000001 && (cpu::cpuid(0x80000001).edx & (1u << 26)); }

// Pages are handed out in order and not taken back. Zeroing makes all 512 entries of a new
// directory non-present.
u64 *brk_page()
{
    if (__brk_limit - brk_next < static_cast<long>(PAGE_SIZE))
        return nullptr;
    auto *p = reinterpret_cast<u64 *>(brk_next);
    brk_next += PAGE_SIZE;
    memset(p, 0, PAGE_SIZE);
    return p;
}
} // namespace

// For image addresses only, such as brk pages: they lie at an offset from _text, not from
// DIRECT_MAP_BASE.
u64 kernel_virt_to_phys(const void *v)
{
    return reinterpret_cast<u64>(v) - reinterpret_cast<u64>(_text) + kernel_phys_base;
}

bool direct_map_extend(const mem_ranges &ram)
{
    u64 *pdpt = direct_pdpt();
    const bool gib = has_gib_pages();
    bool ok = true;
    for (u32 i = 0; i < ram.count && ok; i++) {
        u64 start = ram.r[i].start & ~(MIB2 - 1);
        u64 end = ram.r[i].end < DIRECT_MAP_LIMIT ? ram.r[i].end : DIRECT_MAP_LIMIT;
        // A range wholly below the early limit now has start at or beyond end, so its loop does
        // not run.
        if (start < DIRECT_MAP_EARLY_LIMIT)
            start = DIRECT_MAP_EARLY_LIMIT;
        for (u64 pa = start; pa < end;) {
            u64 g = pa >> 30;
            u64 &e = pdpt[g];
            // An earlier range already mapped this whole gigabyte, so go on at the next one.
            if ((e & PTE_PRESENT) && (e & PTE_LARGE)) {
                pa = (g + 1) * GIB;
                continue;
            }
            // Needs an empty entry, an aligned address and a full gigabyte left. RAM from 4 to 6.5
            // GiB gets two 1 GiB pages, then 256 pages of 2 MiB.
            if (gib && !(e & PTE_PRESENT) && (pa & (GIB - 1)) == 0 && end - pa >= GIB) {
                e = pa | PTE_PRESENT | PTE_WRITE | PTE_LARGE | sme_me_mask;
                gib_pages++;
                pa += GIB;
                continue;
            }
            if (!(e & PTE_PRESENT)) {
                u64 *pd = brk_page();
                if (!pd) {
                    ok = false;
                    break;
                }
                e = kernel_virt_to_phys(pd) | PTE_PRESENT | PTE_WRITE | sme_me_mask;
            }
            u64 &pde = table_at(e)[(pa >> 21) & 511];
            // Ranges rounded down to 2 MiB may meet in one page, which is counted once.
            if (!(pde & PTE_PRESENT))
                mib2_pages++;
            pde = pa | PTE_PRESENT | PTE_WRITE | PTE_LARGE | sme_me_mask;
            pa += MIB2;
        }
    }
    // Reloading CR3 drops cached translations; it also happens after a partial failure, since the
    // entries written so far stay.
    cpu::write_cr3(cpu::read_cr3());
    return ok;
}

void direct_map_counts(u64 &gib, u64 &mib2)
{
    gib = gib_pages;
    mib2 = mib2_pages;
}

bool direct_map_covers(u64 phys, u64 len)
{
    // Comparing by subtraction keeps phys + len from wrapping; the sum is formed only once both
    // are known to be within the limit.
    if (len > DIRECT_MAP_LIMIT || phys > DIRECT_MAP_LIMIT - len)
        return false;
    if (phys + len <= DIRECT_MAP_EARLY_LIMIT)
        return true;
    u64 *pdpt = direct_pdpt();
    for (u64 pa = phys & ~(MIB2 - 1); pa < phys + len; pa += MIB2) {
        u64 e = pdpt[pa >> 30];
        if (!(e & PTE_PRESENT))
            return false;
        if (e & PTE_LARGE)
            continue;
        if (!(table_at(e)[(pa >> 21) & 511] & PTE_PRESENT))
            return false;
    }
    return true;
}

void direct_map_drop_identity()
{
    // Slot 0 covers the lowest 512 GiB of virtual addresses, so nothing may still run or keep data
    // there.
    early_pml4[0] = 0;
    cpu::write_cr3(cpu::read_cr3());
}
