/*
 * Serves the processor primitives from one shared state object, so host tests decide what the
 * hardware answers. A test resets that state, primes values, runs the code under test, then reads
 * back the counters and the recorded CPUID calls. The state outlives a single test, so reset() has
 * to come before priming or old answers and counts carry over. A read with no primed answer
 * records a non-fatal failure and returns a fixed value, letting the code under test run on.
 */
#include "bootlib/cpu_ops_fake.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace {

struct fake_processor {
    std::map<std::pair<u32, u32>, cpu_ops::cpuid_regs> leaves;
    // Optional, so that a primed 0 stays distinct from a register nobody primed.
    std::optional<u64> flags;
    u64 changeable_flags = 0;
    std::optional<u64> cr0;
    std::optional<cpu_ops::fpu_probe_words> fpu;
    std::vector<std::pair<u32, u32>> cpuid_calls;
    unsigned cr0_writes = 0;
    unsigned fpu_probes = 0;
    std::vector<std::optional<u64>> rdrand;
    unsigned rdrand_attempts = 0;
    std::optional<u64> tsc;
};

fake_processor &cpu()
{
    // Built on the first call, so it is ready whichever function a test uses first.
    static fake_processor state;
    return state;
}

} // namespace

namespace cpu_ops_fake {

void reset() { cpu() = fake_processor{}; }
void prime_cpuid(u32 leaf, u32 subleaf, cpu_ops::cpuid_regs regs) { cpu().leaves[{leaf, subleaf}] = regs; }
void prime_flags(u64 value, u64 changeable)
{
    cpu().flags = value;
    cpu().changeable_flags = changeable;
}
void prime_cr0(u64 value) { cpu().cr0 = value; }
void prime_fpu(cpu_ops::fpu_probe_words words) { cpu().fpu = words; }
void prime_rdrand(std::vector<std::optional<u64>> answers) { cpu().rdrand = std::move(answers); }
void prime_tsc(u64 value) { cpu().tsc = value; }

const std::vector<std::pair<u32, u32>> &cpuid_calls() { return cpu().cpuid_calls; }
u64 cr0() { return cpu().cr0.value_or(0); }
unsigned cr0_writes() { return cpu().cr0_writes; }
u64 flags() { return cpu().flags.value_or(0); }
unsigned fpu_probes() { return cpu().fpu_probes; }
unsigned rdrand_attempts() { return cpu().rdrand_attempts; }

} // namespace cpu_ops_fake

namespace cpu_ops {

cpuid_regs cpuid(u32 leaf, u32 subleaf)
{
    cpu().cpuid_calls.emplace_back(leaf, subleaf);
    auto it = cpu().leaves.find({leaf, subleaf});
    if (it == cpu().leaves.end()) {
        ADD_FAILURE() << "fake processor: CPUID leaf 0x" << std::hex << leaf << " subleaf 0x" << subleaf
                      << " was not primed";
        return {0, 0, 0, 0};
    }
    return it->second;
}

u64 read_flags()
{
    if (!cpu().flags) {
        ADD_FAILURE() << "fake processor: RFLAGS read but not primed";
        return 0;
    }
    return *cpu().flags;
}

void write_flags(u64 value)
{
    if (!cpu().flags) {
        ADD_FAILURE() << "fake processor: RFLAGS written but not primed";
        return;
    }
    // With 0x202 primed and only bit 18 changeable, writing 0x240202 leaves 0x40202: bit 21 is
    // dropped, as on a processor where it cannot be flipped.
    const u64 keep = ~cpu().changeable_flags;
    cpu().flags = (*cpu().flags & keep) | (value & cpu().changeable_flags);
}

u64 read_cr0()
{
    if (!cpu().cr0) {
        ADD_FAILURE() << "fake processor: CR0 read but not primed";
        return 0;
    }
    return *cpu().cr0;
}

void write_cr0(u64 value)
{
    // Unlike write_flags, an unprimed write still stores its value, so later reads of CR0 succeed.
    if (!cpu().cr0)
        ADD_FAILURE() << "fake processor: CR0 written but not primed";
    cpu().cr0 = value;
    cpu().cr0_writes++;
}

fpu_probe_words fpu_init_probe()
{
    cpu().fpu_probes++;
    if (!cpu().fpu) {
        ADD_FAILURE() << "fake processor: FPU probed but not primed";
        // The same words the flag tests use for a missing FPU, not zeros.
        return {0xffff, 0xffff};
    }
    return *cpu().fpu;
}

bool rdrand64(u64 *value)
{
    // Counted before the checks below, so not-ready and unprimed attempts show up in
    // rdrand_attempts() too.
    unsigned n = cpu().rdrand_attempts++;
    if (n >= cpu().rdrand.size()) {
        ADD_FAILURE() << "fake processor: RDRAND attempt " << n + 1 << " was not primed";
        return false;
    }
    if (!cpu().rdrand[n])
        return false;
    *value = *cpu().rdrand[n];
    return true;
}

u64 rdtsc()
{
    if (!cpu().tsc) {
        ADD_FAILURE() << "fake processor: RDTSC not primed";
        return 0;
    }
    return *cpu().tsc;
}

} // namespace cpu_ops
