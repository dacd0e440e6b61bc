#include "mm/module_area.h"
#include "arch/cpu.h"
#include "arch/layout.h"
#include "lib/klib.h"
#include "mm/direct_map.h"
#include "mm/page_alloc.h"
#include "sched/rtmutex.h"
#include "sched/sched.h"

extern "C" u64 early_pml4[512];
extern "C" u64 sme_me_mask;

namespace {
constexpr u64 PTE_PRESENT = 1, PTE_WRITE = 2, PTE_LARGE = 0x80, PTE_NX = u64{1} << 63;
constexpr u64 EFER_NXE = u64{1} << 11;
constexpr u64 ADDR_MASK = 0x000ffffffffff000;
// Addresses are handed out from the freed ranges first (first fit), then from next_free up.
// Without the reuse, load and unload cycles would use up the area and keep making page tables.
// Every block is followed by one unmapped guard page, which belongs to its range.
u64 next_free = MODULES_VADDR;
struct va_range {
    u64 start, end;
};
constexpr u32 FREED_MAX = 64;
va_range freed[FREED_MAX]; // sorted by address, never touching each other
u32 nfreed;

// Caller holds interrupts off.
u64 take_va(u64 bytes)
{
    for (u32 i = 0; i < nfreed; i++) {
        if (freed[i].end - freed[i].start < bytes)
            continue;
        u64 va = freed[i].start;
        freed[i].start += bytes;
        if (freed[i].start == freed[i].end) {
            for (u32 j = i + 1; j < nfreed; j++)
                freed[j - 1] = freed[j];
            nfreed--;
        }
        return va;
    }
    if (bytes > MODULES_END - next_free)
        return 0;
    u64 va = next_free;
    next_free += bytes;
    return va;
}

// Caller holds interrupts off. A range that fits nowhere in a full table is left unused: the
// area only loses that much address space.
void give_back_va(u64 start, u64 end)
{
    u32 i = 0;
    while (i < nfreed && freed[i].end < start)
        i++;
    if (i < nfreed && freed[i].end == start) {
        freed[i].end = end;
        if (i + 1 < nfreed && freed[i + 1].start == end) {
            freed[i].end = freed[i + 1].end;
            for (u32 j = i + 2; j < nfreed; j++)
                freed[j - 1] = freed[j];
            nfreed--;
        }
    } else if (i < nfreed && freed[i].start == end) {
        freed[i].start = start;
    } else if (nfreed < FREED_MAX) {
        for (u32 j = nfreed; j > i; j--)
            freed[j] = freed[j - 1];
        freed[i] = {start, end};
        nfreed++;
    } else {
        return;
    }
    // The last freed range reaching up to next_free goes back to it.
    if (nfreed && freed[nfreed - 1].end == next_free) {
        next_free = freed[nfreed - 1].start;
        nfreed--;
    }
}

u64 *table_at(u64 entry) { return static_cast<u64 *>(phys_to_virt(entry & ADDR_MASK & ~sme_me_mask)); }

// The page-table entry for va, creating the tables on the way; null when memory runs out.
u64 *pte_for(u64 va)
{
    u64 *table = early_pml4;
    for (int shift = 39; shift > 12; shift -= 9) {
        u64 &e = table[(va >> shift) & 511];
        if (!(e & PTE_PRESENT)) {
            void *page = alloc_pages(0);
            if (!page)
                return nullptr;
            memset(page, 0, PAGE_SIZE);
            e = virt_to_phys(page) | PTE_PRESENT | PTE_WRITE | sme_me_mask;
        } else if (e & PTE_LARGE) {
            return nullptr; // never inside the module area
        }
        table = table_at(e);
    }
    return &table[(va >> 12) & 511];
}

// The page-table entry for va when every table on the way exists (the area is mapped with 4 KiB
// pages only: module_alloc never makes a large one), else null.
u64 *pte_lookup(u64 va)
{
    u64 *table = early_pml4;
    for (int shift = 39; shift > 12; shift -= 9) {
        u64 e = table[(va >> shift) & 511];
        if (!(e & PTE_PRESENT) || (e & PTE_LARGE))
            return nullptr;
        table = table_at(e);
    }
    return &table[(va >> 12) & 511];
}

void unmap(u64 va, u64 pages)
{
    for (u64 i = 0; i < pages; i++) {
        u64 *pte = pte_for(va + i * PAGE_SIZE);
        if (pte && (*pte & PTE_PRESENT)) {
            free_pages(phys_to_virt(*pte & ADDR_MASK & ~sme_me_mask), 0);
            *pte = 0;
            cpu::invlpg(va + i * PAGE_SIZE);
        }
    }
}
} // namespace

void *module_alloc(size_t size)
{
    if (size == 0)
        return nullptr;
    u64 pages = (size + PAGE_SIZE - 1) / PAGE_SIZE;
    if (pages >= (MODULES_END - MODULES_VADDR) / PAGE_SIZE)
        return nullptr;
    u64 va;
    {
        irq_guard guard;
        va = take_va((pages + 1) * PAGE_SIZE); // one unmapped guard page after each block
        if (!va)
            return nullptr;
    }
    for (u64 i = 0; i < pages; i++) {
        void *page = alloc_pages(0);
        irq_guard guard;
        u64 *pte = page ? pte_for(va + i * PAGE_SIZE) : nullptr;
        if (!pte) {
            if (page)
                free_pages(page, 0);
            unmap(va, i);
            give_back_va(va, va + (pages + 1) * PAGE_SIZE);
            return nullptr;
        }
        memset(page, 0, PAGE_SIZE);
        *pte = virt_to_phys(page) | PTE_PRESENT | PTE_WRITE | sme_me_mask;
    }
    return reinterpret_cast<void *>(va);
}

void module_memfree(void *addr, size_t size)
{
    if (!addr)
        return;
    u64 va = reinterpret_cast<u64>(addr);
    u64 pages = (size + PAGE_SIZE - 1) / PAGE_SIZE;
    irq_guard guard;
    unmap(va, pages);
    give_back_va(va, va + (pages + 1) * PAGE_SIZE);
}

int module_set_protection(void *addr, size_t size, module_prot prot)
{
    u64 va = reinterpret_cast<u64>(addr);
    if ((va | size) & (PAGE_SIZE - 1) || va < MODULES_VADDR || va >= MODULES_END ||
        size > MODULES_END - va)
        return -22;
    u64 set = prot == module_prot::read_write ? PTE_WRITE : 0;
    u64 clear = prot == module_prot::read_write ? 0 : PTE_WRITE;
    if (prot != module_prot::read_exec && (cpu::rdmsr(MSR_EFER) & EFER_NXE))
        set |= PTE_NX;
    else
        clear |= PTE_NX;
    irq_guard guard;
    // All pages are checked first, so a bad range changes nothing.
    for (u64 p = va; p < va + size; p += PAGE_SIZE) {
        u64 *pte = pte_lookup(p);
        if (!pte || !(*pte & PTE_PRESENT))
            return -22;
    }
    for (u64 p = va; p < va + size; p += PAGE_SIZE) {
        u64 *pte = pte_lookup(p);
        *pte = (*pte & ~clear) | set;
        cpu::invlpg(p);
    }
    return 0;
}
