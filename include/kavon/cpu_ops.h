// Processor operations: the one seam between the boot and kernel code and the processor's
// instructions. Logic calls these functions; the freestanding builds link the inline-assembly
// implementations (boot/lib/cpu_ops_x86.cpp for the operations below), host tests link a fake
// that answers from primed values and fails on anything unprimed (tests/unit/bootlib/
// cpu_ops_fake.h). Components that need more operations (MSRs, CR3/CR4, RDRAND, RDTSC, TDCALL,
// VMGEXIT, halt) add them here, each with its implementation file and its fake.
#pragma once
#include <kavon/ktl/types.h>

namespace cpu_ops {

struct cpuid_regs {
    u32 eax, ebx, ecx, edx;
};

// CPUID with EAX = leaf and ECX = subleaf.
cpuid_regs cpuid(u32 leaf, u32 subleaf);

// RFLAGS as a whole; writing it is how the ID and AC bits are probed.
u64 read_flags();
void write_flags(u64 flags);

u64 read_cr0();
void write_cr0(u64 value);

// The x87 unit's answer to FNINIT: the status and control words stored right after it, into slots
// that held 0xFFFF before (so a missing unit, which stores nothing, reads as 0xFFFF).
struct fpu_probe_words {
    u16 status, control;
};
fpu_probe_words fpu_init_probe();

// One RDRAND attempt: true with *value set when the processor had a number ready (carry set).
bool rdrand64(u64 *value);
// The time-stamp counter (RDTSC, EDX:EAX).
u64 rdtsc();

// Register bits the operations above are used with (Intel SDM vol. 3A, 2.3 and 2.5).
inline constexpr u64 flags_ac = u64{1} << 18;
inline constexpr u64 flags_id = u64{1} << 21;
inline constexpr u64 cr0_em = u64{1} << 2;
inline constexpr u64 cr0_ts = u64{1} << 3;

} // namespace cpu_ops
