// The paging-level switch of the EFI paths: prepared while boot services can still allocate below
// 4 GiB, carried out after they are gone, just before the jump into the kernel core.
#pragma once
#include "efi_call.h"

#include "traps/idt.h"

extern "C" {
// The prepared copy of paging_mode_trampoline (8 KiB of loader data below 4 GiB: the code page,
// then a page for a new top-level table), or 0 when no switch is possible.
extern u64 la57_trampoline;
// Null, flat 32-bit code (0x08), 64-bit code (0x10), the selectors the trampoline uses. The
// accessed bits are set, so loading them writes nothing into the table.
extern const u64 trampoline_gdt[3];
}

// The processor side of the switch (efi_paging_cpu_x86.cpp; host tests bring a fake).
namespace efi_paging_cpu {
// With interrupts off: loads gdt, calls the trampoline copy at code with the new top table, and
// leaves the data and stack selectors null, so that every selector in use lies inside gdt. The
// interrupt flag is then put back as it was.
void switch_levels(const desc_ptr &gdt, u64 code, u64 top_table);
} // namespace efi_paging_cpu
