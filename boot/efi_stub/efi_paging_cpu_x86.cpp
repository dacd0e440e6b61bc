// The processor side of the EFI paging-level switch.
#include "efi_paging_switch.h"

#include "paging/paging_cpu.h"

namespace efi_paging_cpu {

void switch_levels(const desc_ptr &gdt, u64 code, u64 top_table)
{
    constexpr u64 flags_if = 1ull << 9;
    u64 flags;
    // Paging is off inside the trampoline: no interrupt may be taken there.
    asm volatile("pushfq; popq %0; cli" : "=r"(flags) : : "memory");
    asm volatile("lgdt %0" : : "m"(gdt) : "memory");
    paging_cpu::call_trampoline(code, top_table);
    // The firmware's data selectors point into its own GDT, not into this one.
    asm volatile("movl %0, %%ds; movl %0, %%es; movl %0, %%ss; movl %0, %%fs; movl %0, %%gs"
                 :
                 : "r"(0)
                 : "memory");
    if (flags & flags_if)
        asm volatile("sti" : : : "memory");
}

} // namespace efi_paging_cpu
