// Processor check against CPUID tables: levels, feature lists and the vendor switches.
#include <gtest/gtest.h>

#include "cpu_check.h"
#include "fake_machine.h"

namespace {

// Feature bits as CPUID leaf 1 returns them in edx. LM below belongs to the extended leaf's edx
// instead.
constexpr u32 FPU = 1u << 0, MSR = 1u << 5, PAE = 1u << 6, CX8 = 1u << 8, CMOV = 1u << 15,
              FXSR = 1u << 24, SSE = 1u << 25, SSE2 = 1u << 26;
constexpr u32 ALL_WORD0 = FPU | MSR | PAE | CX8 | CMOV | FXSR | SSE | SSE2;
constexpr u32 LM = 1u << 29;
// EFLAGS bits used to tell old processors apart: a 386 can't toggle AC, and a processor where ID
// can't be toggled has no CPUID.
constexpr u32 AC = 1u << 18, ID = 1u << 21;

const char *const NEEDS_64 = "This kernel requires an x86-64 CPU, ";
const char *const FEATURES = "This kernel requires the following features not present on the CPU:\r\n";

struct level_case {
    const char *name;
    bool cpuid;      // EFLAGS.ID toggles
    bool ac;         // EFLAGS.AC toggles
    u32 family;
    u32 ext_edx;
    const char *expect;
};

class CpuLevels : public ::testing::TestWithParam<level_case> {};

TEST_P(CpuLevels, RefusalText)
{
    fake_machine m;
    const level_case &c = GetParam();
    // Only bits in this mask can be changed by the code under test, so leaving out AC or ID
    // imitates a 386 or an early 486.
    m.eflags_writable = 0xFFF | (c.ac ? AC : 0) | (c.cpuid ? ID : 0);
    if (c.cpuid)
        m.give_cpu("GenuineIntel", c.family, 1, ALL_WORD0, c.ext_edx);
    EXPECT_EQ(setup_cpu_check(), -1);
    EXPECT_EQ(m.screen, std::string(NEEDS_64) + c.expect);
    // CPUID may run only where ID toggles, as the instruction is invalid on older processors. Both
    // sides are booleans, so this checks the two directions at once.
    EXPECT_EQ(m.cpuid_calls == 0, !c.cpuid);
}

// Family 15 is reported as i686 because the level stops at 6 for processors without long mode.
INSTANTIATE_TEST_SUITE_P(
    Table, CpuLevels,
    ::testing::Values(level_case{"i386", false, false, 0, 0, "but only detected an i386 CPU.\r\n"},
                      level_case{"i486_no_cpuid", false, true, 0, 0, "but only detected an i486 CPU.\r\n"},
                      level_case{"pentium", true, true, 5, 0, "but only detected an i586 CPU.\r\n"},
                      level_case{"family6_no_lm", true, true, 6, 0, "but only detected an i686 CPU.\r\n"},
                      level_case{"family15_no_lm", true, true, 15, 0, "but only detected an i686 CPU.\r\n"}),
    [](const auto &info) { return info.param.name; });

TEST(CpuCheck, SixtyFourBitProcessorWithEverythingPasses)
{
    fake_machine m;
    m.give_cpu("GenuineIntel", 6, 0x55, ALL_WORD0, LM);
    int level, required;
    // A non-null start value shows that the check itself writes null when no feature is missing.
    const u32 *missing = reinterpret_cast<const u32 *>(1);
    EXPECT_EQ(setup_check_cpu(&level, &required, &missing), 0);
    EXPECT_EQ(level, 64);
    EXPECT_EQ(required, 64);
    EXPECT_EQ(missing, nullptr);
    // The CPU flags are loaded once and kept, so the second check needs a reset to start from
    // scratch.
    reset_setup_state();
    EXPECT_EQ(setup_cpu_check(), 0);
    EXPECT_EQ(m.screen, "");
    EXPECT_TRUE(m.msr_writes.empty());
}

TEST(CpuCheck, AmdWithSseSwitchedOffByTheBios)
{
    fake_machine m;
    m.give_cpu("AuthenticAMD", 15, 0x41, ALL_WORD0 & ~(SSE | SSE2), LM);
    m.msrs[0xC0010015] = 0x12340000ull | (1ull << 15);
    // Clearing bit 15 brings the bits back into CPUID.
    m.on_msr_write = [&] {
        if (!(m.msrs[0xC0010015] & (1ull << 15)))
            m.cpuid[{1, 0}].edx |= SSE | SSE2;
    };
    EXPECT_EQ(setup_cpu_check(), 0);
    ASSERT_EQ(m.msr_writes.size(), 1u);
    EXPECT_EQ(m.msr_writes[0], (std::pair<u32, u64>{0xC0010015, 0x12340000ull}));
    EXPECT_EQ(setup_cpu_flags.level, 64);
}

TEST(CpuCheck, AmdWhoseSseStaysOffIsListedAtSixtyFourBitLevel)
{
    fake_machine m;
    m.give_cpu("AuthenticAMD", 15, 0x41, ALL_WORD0 & ~SSE2, LM);
    // No write hook is installed, so clearing bit 15 changes nothing in CPUID and the second look
    // still lacks sse2.
    m.msrs[0xC0010015] = 1ull << 15;
    EXPECT_EQ(setup_cpu_check(), -1);
    EXPECT_EQ(m.screen, std::string(FEATURES) + "sse2 \r\n");
}

// The AMD switch is tried only when SSE and SSE2 account for everything missing. With cmov absent
// as well it couldn't help, so the register stays untouched.
TEST(CpuCheck, AmdMissingCmovTooGetsNoSwitch)
{
    fake_machine m;
    m.give_cpu("AuthenticAMD", 15, 0x41, ALL_WORD0 & ~(CMOV | SSE | SSE2), LM);
    EXPECT_EQ(setup_cpu_check(), -1);
    EXPECT_EQ(m.screen, std::string(FEATURES) + "cmov sse sse2 \r\n");
    EXPECT_TRUE(m.msr_writes.empty());
}

TEST(CpuCheck, CentaurReportsCx8WhenAsked)
{
    fake_machine m;
    m.give_cpu("CentaurHauls", 6, 9, ALL_WORD0 & ~CX8, LM);
    // The check sets bits 1 and 7 (0x82) and keeps the upper half. CPUID doesn't change here, so
    // passing shows that the check marks cx8 as present by itself.
    m.msrs[0x1107] = 0x100000000ull;
    EXPECT_EQ(setup_cpu_check(), 0);
    EXPECT_EQ(m.msrs[0x1107], 0x100000082ull);
}

TEST(CpuCheck, OldCentaurModelGetsNoSwitch)
{
    fake_machine m;
    m.give_cpu("CentaurHauls", 6, 5, ALL_WORD0 & ~CX8, LM);
    EXPECT_EQ(setup_cpu_check(), -1);
    EXPECT_EQ(m.screen, std::string(FEATURES) + "cx8 \r\n");
}

TEST(CpuCheck, TransmetaUnmasksForOneCpuidAndRestores)
{
    fake_machine m;
    m.give_cpu("GenuineTMx86", 6, 4, ALL_WORD0 & ~(CMOV | SSE), LM);
    // The low half masks the reported features and the high half must be kept. The check writes
    // all ones to the low half, reads CPUID, and restores the old value. The hook hides the
    // features again on the restore, so the check passes only if it read them between the two
    // writes.
    m.msrs[0x80860004] = 0xAAAA0000'00FF00FFull;
    m.on_msr_write = [&] {
        if ((m.msrs[0x80860004] & 0xFFFFFFFF) == 0xFFFFFFFF)
            m.cpuid[{1, 0}].edx = ALL_WORD0;
        else
            m.cpuid[{1, 0}].edx = ALL_WORD0 & ~(CMOV | SSE);
    };
    EXPECT_EQ(setup_cpu_check(), 0);
    ASSERT_EQ(m.msr_writes.size(), 2u);
    EXPECT_EQ(m.msr_writes[0].second, 0xAAAA0000'FFFFFFFFull);
    EXPECT_EQ(m.msr_writes[1].second, 0xAAAA0000'00FF00FFull);
}

TEST(CpuCheck, MissingLongModeAndSse2GetsNoSwitch)
{
    fake_machine m;
    m.eflags_writable |= ID;
    m.give_cpu("AuthenticAMD", 15, 0x41, ALL_WORD0 & ~SSE2, 0);
    // No long mode: the level message, not the list, and no register touched.
    EXPECT_EQ(setup_cpu_check(), -1);
    EXPECT_EQ(m.screen, std::string(NEEDS_64) + "but only detected an i686 CPU.\r\n");
    EXPECT_TRUE(m.msr_writes.empty());
}

TEST(CpuCheck, FlagsAreLoadedOnce)
{
    fake_machine m;
    m.give_cpu("GenuineIntel", 6, 1, ALL_WORD0, LM);
    load_cpu_flags();
    int after_first = m.cpuid_calls;
    load_cpu_flags();
    EXPECT_EQ(m.cpuid_calls, after_first);
}

TEST(CpuCheck, FpuProbeClearsEmulationAndTaskSwitchedBits)
{
    fake_machine m;
    // 0x1C sets bits 2, 3 and 4. The probe clears EM (bit 2) and TS (bit 3), since either would
    // make FPU instructions trap, and leaves 0x10.
    m.cr0 = 0x1C;
    m.eflags_writable = 0xFFF | AC; // a 486 without CPUID
    // The three output pointers are optional, and the results are read from setup_cpu_flags
    // instead. FPU can only come from the probe here, as there is no CPUID to report it.
    setup_check_cpu(nullptr, nullptr, nullptr);
    EXPECT_EQ(m.cr0, 0x10u);
    EXPECT_EQ(setup_cpu_flags.flags[0], FPU);
    EXPECT_EQ(setup_cpu_flags.level, 4);
}

} // namespace
