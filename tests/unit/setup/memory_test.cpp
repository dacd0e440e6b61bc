// The memory probe against a fake BIOS: E820h sequences with continuation values, E801h and 88h.
#include <cstring>

#include <gtest/gtest.h>

#include "fake_machine.h"

namespace {

constexpr u32 SMAP = 0x534D4150;

// A BIOS whose E820h list has n entries; the continuation value is the next index times 7.
// fail_at: the call (0-based) that answers with carry; bad_smap_at: the call that drops the
// signature; last_ebx_zero: whether the last entry comes with EBX 0 (else the call after it
// fails with carry).
struct e820_bios {
    // The defaults give a well-behaved list of five entries, and -1 never equals a call index, so
    // neither fault occurs unless a test asks for it.
    int n = 5;
    int fail_at = -1;
    int bad_smap_at = -1;
    bool last_ebx_zero = true;
    int calls = 0;
    std::vector<u32> continuation_seen;
};

void install_memory_bios(fake_machine &m, e820_bios &b, u16 e801_ax = 0, u16 e801_bx = 0, u16 e801_cx = 0,
                         u16 e801_dx = 0, bool e801_carry = false)
{
    // The handler keeps a reference to b for its counters, so b must outlive the probe, whereas
    // the E801h answers are captured by value.
    m.interrupt(0x15, [&b, &m, e801_ax, e801_bx, e801_cx, e801_dx, e801_carry](const bios_register_set &in,
                                                                                 bios_register_set &out) {
        if (in.ax == 0xE820) {
            EXPECT_EQ(in.edx, SMAP);
            EXPECT_EQ(in.cx, 20);
            EXPECT_EQ(in.es, fake_machine::SEGMENT);
            int i = b.calls++;
            b.continuation_seen.push_back(in.ebx);
            // Call 3 must bring 21. Using multiples of 7 catches a probe that counts entries
            // itself instead of handing back the value it was given.
            EXPECT_EQ(in.ebx, i == 0 ? 0u : static_cast<u32>(i) * 7);
            // i reaches n only if the last entry came with a nonzero EBX, which makes the caller
            // ask once more.
            if (i == b.fail_at || i >= b.n)
                return; // carry stays set
            out.eflags &= ~EFLAGS_CF;
            // Carry is already clear here, so the missing signature is the only sign of trouble.
            out.eax = i == b.bad_smap_at ? 0 : SMAP;
            out.ecx = 20;
            // Entry i starts at i MiB and its size and type vary with i, so swapped or repeated
            // entries show. Entry 3 is 0x300000, 0x1003, type 2.
            boot_e820_entry e{static_cast<u64>(i) << 20, 0x1000 + static_cast<u64>(i), static_cast<u32>(1 + i % 2)};
            std::memcpy(setup_pointer(in.edi), &e, sizeof e);
            // With five entries, index 4 returns 0 and ends the list; otherwise it returns 35 and
            // the sixth call fails.
            out.ebx = (i == b.n - 1 && b.last_ebx_zero) ? 0 : static_cast<u32>(i + 1) * 7;
        } else if (in.ax == 0xE801) {
            if (!e801_carry)
                out.eflags &= ~EFLAGS_CF;
            // The registers are filled even when carry is set, so a probe that ignores carry would
            // produce a nonzero result and fail its test.
            out.ax = e801_ax;
            out.bx = e801_bx;
            out.cx = e801_cx;
            out.dx = e801_dx;
        } else if (in.ah == 0x88) {
            out.eflags &= ~EFLAGS_CF;
            // 0xFC00 KiB is 63 MiB.
            out.ax = 0xFC00;
        }
    });
}

TEST(MemoryMap, GoodListEndedByZeroContinuation)
{
    fake_machine m;
    e820_bios b;
    install_memory_bios(m, b);
    probe_memory_map();
    EXPECT_EQ(b.calls, 5);
    ASSERT_EQ(setup_boot_params.e820_entries, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(setup_boot_params.e820_table[i].addr, static_cast<u64>(i) << 20);
        EXPECT_EQ(setup_boot_params.e820_table[i].size, 0x1000u + i);
        EXPECT_EQ(setup_boot_params.e820_table[i].type, 1u + i % 2);
    }
    EXPECT_EQ(setup_boot_params.screen_info.ext_mem_k, 0xFC00);
}

struct e820_case {
    const char *name;
    int n, fail_at, bad_smap_at;
    bool last_ebx_zero;
    int calls, entries;
};

class MemoryMapSequences : public ::testing::TestWithParam<e820_case> {};

TEST_P(MemoryMapSequences, EntriesKept)
{
    fake_machine m;
    const e820_case &c = GetParam();
    e820_bios b;
    b.n = c.n;
    b.fail_at = c.fail_at;
    b.bad_smap_at = c.bad_smap_at;
    b.last_ebx_zero = c.last_ebx_zero;
    // 0x3C00 KiB plus 0x0100 blocks of 64 KiB, which is 0x4000 KiB, makes the 0x7C00 expected
    // below.
    install_memory_bios(m, b, 0x3C00, 0x0100);
    probe_memory_map();
    EXPECT_EQ(b.calls, c.calls);
    EXPECT_EQ(setup_boot_params.e820_entries, c.entries);
    // The older calls run whatever became of E820h.
    EXPECT_EQ(setup_boot_params.alt_mem_k, 0x7C00u);
    EXPECT_EQ(setup_boot_params.screen_info.ext_mem_k, 0xFC00);
}

// Losing the signature discards the five entries already read, while carry after a good entry just
// ends the list and keeps them. The long list stops at 128 entries, with no further call made.
INSTANTIATE_TEST_SUITE_P(
    Table, MemoryMapSequences,
    ::testing::Values(e820_case{"first_call_carry", 5, 0, -1, true, 1, 0},
                      e820_case{"signature_lost_after_five", 8, -1, 5, true, 6, 0},
                      e820_case{"carry_after_the_last", 5, -1, -1, false, 6, 5},
                      e820_case{"two_hundred_entries", 200, -1, -1, true, 128, 128}),
    [](const auto &info) { return info.param.name; });

struct e801_case {
    u16 ax, bx, cx, dx;
    bool carry;
    u32 alt_mem_k;
};

class OlderMemoryCalls : public ::testing::TestWithParam<e801_case> {};

TEST_P(OlderMemoryCalls, AltMemK)
{
    fake_machine m;
    e820_bios b;
    // Ends E820h at its first call, leaving the result to the older services.
    b.fail_at = 0;
    const e801_case &c = GetParam();
    install_memory_bios(m, b, c.ax, c.bx, c.cx, c.dx, c.carry);
    probe_memory_map();
    EXPECT_EQ(setup_boot_params.alt_mem_k, c.alt_mem_k);
}

// BX and DX count 64 KiB blocks above 16 MiB, and they are added only if the part below is exactly
// 0x3C00 KiB, or 15 MiB: with 0x1000 the blocks are dropped. More than 15 MiB, as in 0x3C01, is
// rejected. Nonzero CX or DX replaces AX and BX, so the fifth row gives 0x3C00 + 0x10 * 64 =
// 0x4000.
INSTANTIATE_TEST_SUITE_P(Table, OlderMemoryCalls,
                         ::testing::Values(e801_case{0x3C00, 0x0100, 0, 0, false, 0x7C00},
                                           e801_case{0x3C01, 0x0100, 0, 0, false, 0},
                                           e801_case{0x1000, 0x0100, 0, 0, false, 0x1000},
                                           e801_case{0x1000, 0x0000, 0x2000, 0, false, 0x2000},
                                           e801_case{0x0000, 0x0000, 0x3C00, 0x0010, false, 0x3C00 + 0x400},
                                           e801_case{0x3C00, 0x0100, 0, 0, true, 0}));

TEST(MemoryMap, BiosWithoutAnyMemoryServiceLeavesFieldsZero)
{
    fake_machine m;
    // Carry is left set, so changing AH does not turn the call into a success.
    m.interrupt(0x15, [](const bios_register_set &, bios_register_set &out) { out.ah = 0x86; });
    probe_memory_map();
    EXPECT_EQ(setup_boot_params.e820_entries, 0);
    EXPECT_EQ(setup_boot_params.alt_mem_k, 0u);
    EXPECT_EQ(setup_boot_params.screen_info.ext_mem_k, 0);
    // One call each for E820h, E801h and 88h: a failure is not retried and does not stop the next
    // service from being tried.
    EXPECT_EQ(m.calls.size(), 3u);
}

} // namespace
