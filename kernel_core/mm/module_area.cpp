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
// Next unused address: the area is large (1 GiB) against a handful of modules, so freed
// addresses are not handed out again.
u64 next_free = MODULES_VADDR;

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
    u64 va;
    {
        irq_guard guard;
        if (pages > (MODULES_END - next_free) / PAGE_SIZE)
            return nullptr;
        va = next_free;
        next_free += (pages + 1) * PAGE_SIZE; // one unmapped guard page after each block
    }
    for (u64 i = 0; i < pages; i++) {
        void *page = alloc_pages(0);
        irq_guard guard;
        u64 *pte = page ? pte_for(va + i * PAGE_SIZE) : nullptr;
        if (!pte) {
            if (page)
                free_pages(page, 0);
            unmap(va, i);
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
    irq_guard guard;
    unmap(reinterpret_cast<u64>(addr), (size + PAGE_SIZE - 1) / PAGE_SIZE);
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
