// The image's side of the processor seam of paging_cpu.h.
#include "paging/paging_cpu.h"
#include "traps/idt.h"

namespace paging_cpu {

u64 read_cr2()
{
    u64 v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}

u64 read_cr3()
{
    u64 v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}

// The memory clobber keeps page-table writes before the reload that makes them visible.
void write_cr3(u64 value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }

u64 read_cr4()
{
    u64 v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}

void memory_fence() { asm volatile("mfence" : : : "memory"); }

void flush_cache_line(u64 addr) { asm volatile("clflush (%0)" : : "r"(addr) : "memory"); }

void load_idt(const desc_ptr &descriptor) { asm volatile("lidt %0" : : "m"(descriptor) : "memory"); }

void halt_forever()
{
    for (;;)
        asm volatile("hlt");
}

// The trampoline keeps the callee-saved registers and the stack pointer; everything else is
// the ordinary calling convention's.
void call_trampoline(u64 code, u64 top_table)
{
    using trampoline_fn = void (*)(u64);
    reinterpret_cast<trampoline_fn>(code)(top_table);
}

} // namespace paging_cpu
