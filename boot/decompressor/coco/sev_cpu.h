// The processor operations of an SEV guest: MSRs, VMGEXIT, PVALIDATE, RMPADJUST, the SVSM call,
// RDRAND, XGETBV, the interrupt flag and the halts. sev_cpu_x86.cpp holds the
// instructions; host tests link a simulated hypervisor in their place.
#pragma once
#include <kavon/ktl/types.h>

namespace sev_cpu {

u64 read_msr(u32 msr);
void write_msr(u32 msr, u64 value);

// Hands control to the hypervisor; what it answers lies in the GHCB MSR or the GHCB page.
void vmgexit();

// VMGEXIT with the SVSM calling convention's registers loaded; returns the SVSM's RAX.
u64 svsm_vmgexit(u64 rax, u64 rcx, u64 rdx, u64 r8, u64 r9);

struct pvalidate_result {
    u32 rax;
    bool carry; // the page was already in the requested state
};
// PVALIDATE of the 4 KiB page at vaddr.
pvalidate_result pvalidate_4k(u64 vaddr, bool validate);

// RMPADJUST of the 4 KiB page at vaddr towards VMPL 1 with no permissions; 0 means the guest
// runs at VMPL 0 (only VMPL 0 may lower another level's rights).
u64 rmpadjust_vmpl1(u64 vaddr);

// One RDRAND attempt; false when the processor had no value ready.
bool rdrand64(u64 *value);

u64 xgetbv(u32 index);

// Clears the interrupt flag and returns RFLAGS as it was; restore_flags sets the flag again if
// it was set then.
u64 save_flags_disable_interrupts();
void restore_interrupts(u64 saved_flags);

// Halts forever, waking only to halt again.
[[noreturn]] void halt_forever();
// Same, with the stack pointer moved to the last page of the address space first, so that
// nothing the code left on its stack can be used.
[[noreturn]] void halt_forever_without_stack();

inline constexpr u64 cr4_pge = 1ull << 7;
inline constexpr u64 cr4_osxsave = 1ull << 18;
inline constexpr u64 cr4_pke = 1ull << 22;
inline constexpr u64 flags_if = 1ull << 9;
inline constexpr u64 flags_df = 1ull << 10;

} // namespace sev_cpu
