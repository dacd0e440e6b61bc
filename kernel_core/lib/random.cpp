/*
 * Produces random bytes by XORing each step of a shared 256-bit state with a word from the
 * processor. random_init finds out which instructions exist and stirs in the boot data; before it
 * runs, both flags are false and hardware words come from the time-stamp counter.
 */
#include "lib/random.h"
#include "arch/cpu.h"
#include "sched/sched.h"

namespace {
u64 state[4] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1};
bool has_rdrand, has_rdseed;

u64 rotl(u64 x, int k) { return (x << k) | (x >> (64 - k)); }

// xoshiro256** step: not a cryptographic generator on its own; the hardware words mixed into
// every output are what make the bytes unpredictable where the processor provides them.
u64 next_word()
{
    u64 result = rotl(state[1] * 5, 7) * 9;
    u64 t = state[1] << 17;
    state[2] ^= state[0];
    state[3] ^= state[1];
    state[1] ^= state[2];
    state[0] ^= state[3];
    state[2] ^= t;
    state[3] = rotl(state[3], 45);
    return result;
}

void mix(u64 v)
{
    state[0] ^= v;
    state[3] ^= rotl(v, 31) * 0x9e3779b97f4a7c15;
    next_word();
}

// RDSEED and RDRAND can fail for a moment, so each available one gets up to ten tries, RDSEED
// first. The time-stamp counter is the last resort.
u64 hardware_word()
{
    u64 v = 0;
    for (int i = 0; i < 10; i++) {
        if (has_rdseed && cpu::rdseed(v))
            return v;
        if (has_rdrand && cpu::rdrand(v))
            return v;
    }
    return cpu::rdtsc();
}
} // namespace

// Hashes the bytes and stirs the running hash in after every 64 and once at the end: 130 bytes
// cause three stirs, an empty input one.
void random_add_entropy(const void *data, size_t len)
{
    const u8 *p = static_cast<const u8 *>(data);
    u64 acc = 0xcbf29ce484222325;
    for (size_t i = 0; i < len; i++) {
        acc = (acc ^ p[i]) * 0x100000001b3;
        if ((i & 63) == 63)
            mix(acc);
    }
    mix(acc);
}

void random_init(const void *boot_entropy, size_t len)
{
    has_rdrand = cpu::cpuid(1).ecx & (1u << 30);
    // Leaf 7 is queried only when the processor reports that it exists.
    has_rdseed = cpu::cpuid(0).eax >= 7 && (cpu::cpuid(7).ebx & (1u << 18));
    mix(cpu::rdtsc());
    random_add_entropy(boot_entropy, len);
    for (int i = 0; i < 4; i++)
        mix(hardware_word());
}

extern "C" void get_random_bytes(void *buf, size_t len)
{
    u8 *out = static_cast<u8 *>(buf);
    irq_guard guard;
    while (len) {
        u64 w = next_word() ^ hardware_word();
        // Bytes leave lowest first, and the unused rest of the last word is dropped.
        for (int i = 0; i < 8 && len; i++, len--) {
            *out++ = static_cast<u8>(w);
            w >>= 8;
        }
    }
    mix(cpu::rdtsc());
}
