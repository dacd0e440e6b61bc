// The dispatch of memory acceptance: TDX probed once, on the first acceptance; SEV-SNP asked
// only when TDX is absent; a stop on any other platform.
#include "coco/tdx.h"
#include "coco/unaccepted_memory.h"
#include "decompressor/fakes.h"
#include "fake_tdx.h"
#include "coco/sev_hooks.h"

#include "bootlib/cpu_ops_fake.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// These flags outlive a test because they hold the probe's answer for the whole process. Unless
// both are cleared, a later test would inherit an earlier one's platform and make no CPUID call of
// its own.
extern "C" u8 tdx_guest_detected, tdx_guest_probed;

namespace {

std::vector<std::string> events;
bool snp_guest = false;

} // namespace

// The SEV side, recorded.
extern "C" bool detect_snp_guest()
{
    events.push_back("detect snp");
    return snp_guest;
}
extern "C" void snp_accept_memory(u64 start, u64 end)
{
    events.push_back("snp accept " + std::to_string(start) + "-" + std::to_string(end));
}

namespace {

using fake_tdx::tdx;

// Each test starts as a boot that has accepted no memory yet: no logged calls, no SNP guest and no
// remembered TDX probe. The platform is then chosen with processor() and, for SEV, snp_guest.
class AcceptMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        cpu_ops_fake::reset();
        fake_tdx::reset();
        fake::serial_console_on_bus();
        events.clear();
        snp_guest = false;
        tdx_guest_detected = tdx_guest_probed = 0;
    }
    // Answers CPUID leaf 0x21, subleaf 0, which the probe reads. With all registers zero the
    // signature is absent and TDX comes out negative.
    static void processor(bool tdx_guest)
    {
        cpu_ops_fake::prime_cpuid(0x21, 0, tdx_guest ? cpu_ops::cpuid_regs{0, 0x65746e49, 0x20202020, 0x5844546c}
                                                     : cpu_ops::cpuid_regs{0, 0, 0, 0});
    }
    static std::vector<std::pair<u32, u32>> leaf_21_once() { return {{0x21, 0}}; }
};

// The first range is two 4 KiB pages and gives two level 0 calls; the second is one aligned 2 MiB
// page and gives a single level 1 call. The second range must not add another CPUID call.
TEST_F(AcceptMemory, TdxIsProbedOnceAndNeverAsksForSnp)
{
    processor(true);
    accept_memory_range(0x100000, 0x102000);
    accept_memory_range(0x400000, 0x600000);
    EXPECT_EQ(cpu_ops_fake::cpuid_calls(), leaf_21_once());
    EXPECT_EQ(tdx.accepts, (std::vector<fake_tdx::accept_call>{
                               {0x100000, 0, true}, {0x101000, 0, true}, {0x400000, 1, true}}));
    EXPECT_TRUE(events.empty());
}

// Only the TDX answer is remembered, so SNP detection runs again for each range. The bounds are
// logged in decimal: 1048576-1060864 is 0x100000-0x103000, passed on unsplit.
TEST_F(AcceptMemory, SnpIsAskedOnlyAfterTdxCameOutNegative)
{
    processor(false);
    snp_guest = true;
    accept_memory_range(0x100000, 0x103000);
    accept_memory_range(0x200000, 0x201000);
    EXPECT_EQ(cpu_ops_fake::cpuid_calls(), leaf_21_once());
    EXPECT_EQ(events, (std::vector<std::string>{"detect snp", "snp accept 1048576-1060864", "detect snp",
                                                "snp accept 2097152-2101248"}));
    EXPECT_TRUE(tdx.accepts.empty());
}

TEST_F(AcceptMemory, NeitherPlatformStopsTheBoot)
{
    processor(false);
    const auto report = fake::run_until_halt([] { accept_memory_range(0x100000, 0x101000); });
    // The report is dereferenced next, so a run that never halted has to end the test here.
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, fake::fatal_transcript("Cannot accept memory: unknown platform\n"));
    EXPECT_EQ(events, std::vector<std::string>{"detect snp"});
}

TEST_F(AcceptMemory, FailedTdxAcceptanceStopsTheBootWithoutTheNewline)
{
    processor(true);
    // The level is ignored, so 0x101000 is refused at whatever page size it is tried.
    tdx.refuse = [](u64 address, u64) { return address == 0x101000; };
    const auto report = fake::run_until_halt([] { accept_memory_range(0x100000, 0x103000); });
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, fake::fatal_transcript("TDX: Failed to accept memory"));
    // The page before the refused one stays accepted.
    EXPECT_EQ(tdx.accepts.front(), (fake_tdx::accept_call{0x100000, 0, true}));
}

} // namespace
