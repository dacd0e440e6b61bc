// The processor operations the page-table, exception and paging-switch code needs beyond the
// shared ones of <kavon/cpu_ops.h>: CR2/CR3/CR4, cache flushes, the interrupt-table register, the
// call into a copied trampoline and the final halt. paging_cpu_x86.cpp holds the instructions;
// host tests supply a fake.
#pragma once
#include <kavon/ktl/types.h>

struct desc_ptr;

namespace paging_cpu {

u64 read_cr2();
u64 read_cr3();
void write_cr3(u64 value);
u64 read_cr4();
void memory_fence();
void flush_cache_line(u64 addr);
void load_idt(const desc_ptr &descriptor);
[[noreturn]] void halt_forever();
// Calls the copy of paging_mode_trampoline at code with the new top table as its argument.
void call_trampoline(u64 code, u64 top_table);

} // namespace paging_cpu
