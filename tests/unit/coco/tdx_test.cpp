// TDX guest support against a fake TDX module and a fake processor: detection by the CPUID
// signature, the console's port I/O carried by hypercalls, and page acceptance with its fall-back
// from 1 GiB to 2 MiB to 4 KiB pages.
#include "coco/tdx.h"
#include "console/console.h"
#include "decompressor/fakes.h"
#include "fake_tdx.h"
#include "port_io.h"

#include "bootlib/cpu_ops_fake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using fake_tdx::io_call;
using fake_tdx::run;
using fake_tdx::tdx;

constexpr u64 KiB4 = 0x1000;
constexpr u64 MiB2 = 0x200000;
constexpr u64 GiB1 = 0x40000000;

constexpr u32 sig_inte = 0x65746e49; // "Inte"
constexpr u32 sig_ltdx = 0x5844546c; // "lTDX"
constexpr u32 sig_blanks = 0x20202020;

void prime_tdx_guest() { cpu_ops_fake::prime_cpuid(0x21, 0, {0, sig_inte, sig_blanks, sig_ltdx}); }

class Tdx : public ::testing::Test {
protected:
    void SetUp() override
    {
        cpu_ops_fake::reset();
        fake_tdx::reset();
        fake::serial_console_on_bus();
        fake::relax_count = 0;
        tdx_hypercall_failure_reported = 0;
    }
};

TEST_F(Tdx, DetectionReadsTheSignatureInEbxEdxEcxOrder)
{
    struct Case {
        const char *what;
        u32 ebx, ecx, edx;
        bool tdx;
    };
    const Case cases[] = {
        {"TDX guest", sig_inte, sig_blanks, sig_ltdx, true},
        {"registers taken in EBX, ECX, EDX order", sig_inte, sig_ltdx, sig_blanks, false},
        {"no blanks", sig_inte, 0, sig_ltdx, false},
        {"another vendor's string", 0x756e6547, 0x6c65746e, 0x49656e69, false},
        {"leaf absent (zeros)", 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cpu_ops_fake::reset();
        cpu_ops_fake::prime_cpuid(0x21, 0, {0, c.ebx, c.ecx, c.edx});
        port_io_hooks = {fake::bus_in, fake::bus_out, fake::bus_out_word};
        detect_tdx_guest();
        if (c.tdx) {
            EXPECT_EQ(port_io_hooks.in_byte, tdx_port_in_byte);
            EXPECT_EQ(port_io_hooks.out_byte, tdx_port_out_byte);
            EXPECT_EQ(port_io_hooks.out_word, tdx_port_out_word);
        } else {
            EXPECT_EQ(port_io_hooks.in_byte, fake::bus_in);
            EXPECT_EQ(port_io_hooks.out_byte, fake::bus_out);
            EXPECT_EQ(port_io_hooks.out_word, fake::bus_out_word);
        }
        const std::vector<std::pair<u32, u32>> want = {{0x21, 0}};
        EXPECT_EQ(cpu_ops_fake::cpuid_calls(), want);
    }
}

TEST_F(Tdx, ConsoleOutputTravelsAsIoHypercalls)
{
    prime_tdx_guest();
    detect_tdx_guest();
    console_putstr("ok\n");
    EXPECT_EQ(fake::bus.transmitted, "ok\r\n");
    // Each byte: a status read (1 byte in from the line status register), then the byte out.
    ASSERT_EQ(tdx.io.size(), 8u);
    EXPECT_EQ(tdx.io[0], (io_call{1, TDVMCALL_IO_IN, 0x3fd, 0}));
    EXPECT_EQ(tdx.io[1], (io_call{1, TDVMCALL_IO_OUT, 0x3f8, 'o'}));
    EXPECT_EQ(tdx.io[7], (io_call{1, TDVMCALL_IO_OUT, 0x3f8, '\n'}));

    tdx_port_out_word(0x1234, 0x3d4);
    EXPECT_EQ(tdx.io.back(), (io_call{2, TDVMCALL_IO_OUT, 0x3d4, 0x1234}));
}

TEST_F(Tdx, InputTakesTheLowByteOfTheHostsAnswer)
{
    fake::bus.lcr = 0x1b;
    EXPECT_EQ(tdx_port_in_byte(0x3fb), 0x1b); // the host's r11 carries noise above the byte
}

TEST_F(Tdx, RefusedReadReadsAllOnesAndTheTransmitterWaitStaysBounded)
{
    tdx.io_status = 1;
    EXPECT_EQ(tdx_port_in_byte(0x3fd), 0xff);
    // All ones has the holding-register-empty bit: the wait ends at the first read instead of
    // spinning through its bound on a host that answers nothing.
    tdx.io.clear();
    port_io_hooks = {tdx_port_in_byte, tdx_port_out_byte, tdx_port_out_word};
    serial_write_byte('x');
    EXPECT_EQ(tdx.io.size(), 2u);
    EXPECT_EQ(fake::relax_count, 0u);
    // A refused write is ignored.
    EXPECT_EQ(tdx.io.back(), (io_call{1, TDVMCALL_IO_OUT, 0x3f8, 'x'}));
}

TEST_F(Tdx, FailedTdcallDuringAHypercallStopsTheBoot)
{
    tdx.vmcall_tdcall_status = 0x8000000000000000ull;
    const auto report = fake::run_until_halt([] { (void)tdx_port_in_byte(0x3fd); });
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, fake::fatal_transcript("TDVMCALL failed. TDX module bug?"));
}

TEST_F(Tdx, FailedTdcallWithTheConsoleOnHypercallsHaltsWithoutRecursing)
{
    // The report itself would need hypercalls: the second failure halts at once instead of
    // reporting again, and again, until the stack runs out.
    prime_tdx_guest();
    detect_tdx_guest();
    tdx.vmcall_tdcall_status = 0x8000000000000000ull;
    const auto report = fake::run_until_halt([] { console_putstr("x"); });
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "");
    EXPECT_TRUE(tdx.io.empty());
}

struct AcceptCase {
    const char *what;
    u64 start, end;
    std::function<bool(u64, u64)> refuse;
    bool result;
    std::vector<run> runs;
};

TEST_F(Tdx, AcceptanceUsesTheLargestPageEachChunkAllows)
{
    auto never = [](u64, u64) { return false; };
    auto level = [](u64 refused) { return [refused](u64, u64 l) { return l >= refused; }; };
    const AcceptCase cases[] = {
        {"empty range", 0x100000, 0x100000, never, true, {}},
        {"reversed range", 0x200000, 0x100000, never, true, {}},
        {"1 GiB and a page", 0, GiB1 + KiB4, never, true, {{2, 0, 1, true}, {0, GiB1, 1, true}}},
        {"from 2 MiB + 4 KiB: pages, 2 MiB steps, then 1 GiB", MiB2 + KiB4, 3 * GiB1 + MiB2, never, true,
         {{0, MiB2 + KiB4, 511, true}, {1, 2 * MiB2, 510, true}, {2, GiB1, 2, true}, {1, 3 * GiB1, 1, true}}},
        {"1 GiB refused: 2 MiB pieces", 0, GiB1, level(TDX_PAGE_LEVEL_1G), true,
         {{2, 0, 1, false}, {1, 0, 512, true}}},
        {"2 MiB refused: 4 KiB pieces, tried again at every 2 MiB boundary", 0, 2 * MiB2, level(TDX_PAGE_LEVEL_2M),
         true, {{1, 0, 1, false}, {0, 0, 512, true}, {1, MiB2, 1, false}, {0, MiB2, 512, true}}},
        {"unaligned end: the whole pages, then failure", 0, 2 * KiB4 + 100, never, false, {{0, 0, 2, true}}},
        {"unaligned start: nothing", 100, 4 * KiB4, never, false, {}},
        {"a refused page stops the acceptance after the pages before it", 0, 3 * KiB4,
         [](u64 a, u64) { return a == 2 * KiB4; }, false, {{0, 0, 2, true}, {0, 2 * KiB4, 1, false}}},
    };
    for (const AcceptCase &c : cases) {
        SCOPED_TRACE(c.what);
        fake_tdx::reset();
        tdx.refuse = c.refuse;
        EXPECT_EQ(tdx_accept_memory(c.start, c.end), c.result);
        EXPECT_EQ(fake_tdx::accept_runs(), c.runs);
    }
}

} // namespace
