// A fake processor behind <kavon/cpu_ops.h> for host tests. Every answer must be primed first:
// an unprimed CPUID leaf, RFLAGS, CR0 or FPU probe fails the running test and answers zeros.
// Link the cpu_ops_fake library instead of the freestanding implementation.
#pragma once
#include <kavon/cpu_ops.h>

#include <optional>
#include <utility>
#include <vector>

namespace cpu_ops_fake {

// Forgets everything primed and recorded.
void reset();

void prime_cpuid(u32 leaf, u32 subleaf, cpu_ops::cpuid_regs regs);
// RFLAGS starts at value; only the bits in changeable take what write_flags stores.
void prime_flags(u64 value, u64 changeable);
void prime_cr0(u64 value);
void prime_fpu(cpu_ops::fpu_probe_words words);
// Answers of successive RDRAND attempts (nullopt: not ready); more attempts than primed fail.
void prime_rdrand(std::vector<std::optional<u64>> answers);
void prime_tsc(u64 value);

// What the code under test did.
const std::vector<std::pair<u32, u32>> &cpuid_calls(); // (leaf, subleaf) in order
u64 cr0();
unsigned cr0_writes();
u64 flags();
unsigned fpu_probes();
unsigned rdrand_attempts();

} // namespace cpu_ops_fake
