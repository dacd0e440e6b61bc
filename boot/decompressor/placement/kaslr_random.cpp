// kaslr_get_random_long: the boot path's entropy. It mixes what differs from build to build and
// boot to boot (this build's identity, the boot parameter block) with the best processor source
// there is, and spreads the bits with a final multiply.
#include <kavon/bootlib/boot_cmdline.h>
#include <kavon/bootlib/cpu_flags.h>
#include <kavon/bootlib/string.h>
#include <kavon/cpu_ops.h>

#include "placement/kaslr_identity.h"
#include "placement/placement.h"
#include "port_io.h"

namespace {

constexpr unsigned rdrand_attempts = 10;
constexpr unsigned hash_rotation = 7;
constexpr u64 spread_multiplier = 0x5d6008cbf3848dd3ull;

// The i8254's counter 0, read back with its status; the count is valid once the status says it
// was loaded.
constexpr u16 pit_counter0 = 0x40;
constexpr u16 pit_command = 0x43;
constexpr u8 pit_read_back_counter0 = 0xc2; // read-back: latch count and status of counter 0
constexpr u8 pit_status_null_count = 0x40;
// Far longer than a working timer takes to load its count; a timer that never does (or a bus
// that floats at 0xff) gives up here rather than hanging the boot.
constexpr unsigned pit_poll_limit = 1000;

u64 rotate_right(u64 v, unsigned n) { return v >> n | v << (64 - n); }

// Folds the bytes into h as little-endian words; a last partial word is zero-padded.
u64 mix_words(u64 h, const void *bytes, size_t len)
{
    const u8 *p = static_cast<const u8 *>(bytes);
    for (size_t off = 0; off < len; off += sizeof(u64)) {
        u64 word = 0;
        size_t n = len - off < sizeof(u64) ? len - off : sizeof(u64);
        memcpy(&word, p + off, n);
        h = rotate_right(h, hash_rotation) ^ word;
    }
    return h;
}

u64 pit_count()
{
    u8 lo = 0, hi = 0;
    for (unsigned i = 0; i < pit_poll_limit; i++) {
        port_io_hooks.out_byte(pit_read_back_counter0, pit_command);
        u8 status = port_io_hooks.in_byte(pit_counter0);
        lo = port_io_hooks.in_byte(pit_counter0);
        hi = port_io_hooks.in_byte(pit_counter0);
        if (!(status & pit_status_null_count))
            break;
    }
    return u64{hi} << 8 | lo;
}

} // namespace

extern "C" unsigned long kaslr_get_random_long(const char *)
{
    u64 h = mix_words(0, build_identity_string, sizeof(build_identity_string) - 1);
    if (current_boot_params)
        h = mix_words(h, current_boot_params, sizeof(*current_boot_params));

    bool mixed = false;
    if (test_cpu_feature_bit(cpu_feature_rdrand)) {
        for (unsigned i = 0; i < rdrand_attempts; i++) {
            u64 value;
            if (cpu_ops::rdrand64(&value)) {
                h ^= value;
                mixed = true;
                break;
            }
        }
    }
    if (test_cpu_feature_bit(cpu_feature_tsc)) {
        h ^= cpu_ops::rdtsc();
        mixed = true;
    }
    // The timer is the last resort, and only where the ports can be reached: the EFI stub's path
    // installs no port hooks, and its firmware's own random source is mixed in by the stub.
    if (!mixed && port_io_hooks.in_byte && port_io_hooks.out_byte)
        h ^= pit_count();

    unsigned __int128 product = static_cast<unsigned __int128>(h) * spread_multiplier;
    return static_cast<u64>(product >> 64) + static_cast<u64>(product);
}
