#include "mm/direct_map.h"
#include "arch/cpu.h"
#include "lib/klib.h"
#include "mm/page_alloc.h"

extern "C" u64 early_pml4[512];
extern "C" u64 sme_me_mask;
extern "C" u64 kernel_phys_base;
extern "C" char _text[];

namespace {
constexpr u64 PTE_PRESENT = 1, PTE_WRITE = 2, PTE_LARGE = 0x80;
constexpr u64 ADDR_MASK = 0x000ffffffffff000;
constexpr u64 PML4_DIRECT_INDEX = (DIRECT_MAP_BASE >> 39) & 511;
} // namespace

u64 kernel_virt_to_phys(const void *v)
{
    return reinterpret_cast<u64>(v) - reinterpret_cast<u64>(_text) + kernel_phys_base;
}

bool direct_map_extend(const mem_ranges &ram)
{
    u64 *pdpt = static_cast<u64 *>(phys_to_virt(early_pml4[PML4_DIRECT_INDEX] & ADDR_MASK &
                                                ~sme_me_mask));
    for (u32 i = 0; i < ram.count; i++) {
        u64 start = ram.r[i].start & ~((u64{1} << 21) - 1);
        u64 end = ram.r[i].end;
        if (start < DIRECT_MAP_EARLY_LIMIT)
            start = DIRECT_MAP_EARLY_LIMIT;
        if (end > (u64{1} << 39))
            end = u64{1} << 39;
        for (u64 pa = start; pa < end; pa += u64{1} << 21) {
            u64 gb = pa >> 30;
            if (!(pdpt[gb] & PTE_PRESENT)) {
                void *pd = alloc_pages(0);
                if (!pd)
                    return false;
                memset(pd, 0, PAGE_SIZE);
                pdpt[gb] = virt_to_phys(pd) | PTE_PRESENT | PTE_WRITE | sme_me_mask;
            }
            u64 *pd = static_cast<u64 *>(phys_to_virt(pdpt[gb] & ADDR_MASK & ~sme_me_mask));
            pd[(pa >> 21) & 511] = pa | PTE_PRESENT | PTE_WRITE | PTE_LARGE | sme_me_mask;
        }
    }
    cpu::write_cr3(cpu::read_cr3());
    return true;
}

void direct_map_drop_identity()
{
    early_pml4[0] = 0;
    cpu::write_cr3(cpu::read_cr3());
}
