// The CPUID feature record against a fake processor: which leaves are read under which maximum
// leaves, the FPU probe, loading once, and bit queries inside and beyond the record.
#include <gtest/gtest.h>

#include <kavon/bootlib/cpu_flags.h>

#include <utility>
#include <vector>

#include "bootlib/cpu_ops_fake.h"

namespace {

using cpu_ops::cpuid_regs;
using leaf = std::pair<u32, u32>;

constexpr cpu_ops::fpu_probe_words fpu_answers{0x0000, 0x037f};
constexpr cpu_ops::fpu_probe_words no_fpu{0xffff, 0xffff};
constexpr u32 leaf1_edx = 0x178bfbff; // includes bit 0 (fpu) and bit 4 (tsc)
constexpr u32 leaf1_ecx = 0x7ed8320b; // includes bit 30 (rdrand)
constexpr u32 leaf7_ecx = 0x0040069c;
constexpr u32 ext1_ecx = 0x000003f3;
constexpr u32 ext1_edx = 0x2fd3fbff;

class CpuFlags : public ::testing::Test {
protected:
    void SetUp() override
    {
        cpu_ops_fake::reset();
        boot_cpu_flags = cpu_flag_record{};
        cpu_ops_fake::prime_cr0(0x80050033);
        cpu_ops_fake::prime_fpu(fpu_answers);
        cpu_ops_fake::prime_flags(0x202, cpu_ops::flags_id | cpu_ops::flags_ac);
    }

    // A processor with the given maximum leaves; leaves beyond them are left unprimed, so reading
    // them fails the test.
    void prime_processor(u32 max_basic, u32 max_extended, u32 leaf8000001f_ebx = 0)
    {
        cpu_ops_fake::prime_cpuid(0, 0, {max_basic, 0x68747541, 0x444d4163, 0x69746e65});
        if (max_basic >= 1 && max_basic <= 0xffff)
            cpu_ops_fake::prime_cpuid(1, 0, {0x00a20f12, 0x00100800, leaf1_ecx, leaf1_edx});
        if (max_basic >= 7)
            cpu_ops_fake::prime_cpuid(7, 0, {0, 0x219c97a9, leaf7_ecx, 0});
        cpu_ops_fake::prime_cpuid(0x80000000, 0, {max_extended, 0, 0, 0});
        if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff)
            cpu_ops_fake::prime_cpuid(0x80000001, 0, {0, 0, ext1_ecx, ext1_edx});
        if (max_extended >= 0x8000001f)
            cpu_ops_fake::prime_cpuid(0x8000001f, 0, {0x1, leaf8000001f_ebx, 0, 0});
    }

    static std::vector<u32> words()
    {
        return std::vector<u32>(boot_cpu_flags.words, boot_cpu_flags.words + cpu_flag_word_count);
    }
};

TEST_F(CpuFlags, FullProcessorFillsItsWords)
{
    prime_processor(0x10, 0x80000021, 0x80000000);
    load_cpu_flags();
    std::vector<u32> want(cpu_flag_word_count, 0);
    want[0] = leaf1_edx;
    want[1] = ext1_edx;
    want[4] = leaf1_ecx;
    want[6] = ext1_ecx;
    want[8] = 1u << 4;
    want[16] = leaf7_ecx;
    EXPECT_EQ(words(), want);
    EXPECT_TRUE(test_cpu_feature_bit(cpu_feature_tsc));
    EXPECT_TRUE(test_cpu_feature_bit(cpu_feature_rdrand));
    EXPECT_TRUE(test_cpu_feature_bit(cpu_feature_sev_ebx31));
    EXPECT_FALSE(test_cpu_feature_bit(3 * 32)); // an unfilled word
}

TEST_F(CpuFlags, MaximumBasicLeafZeroLeavesOnlyTheFpuBit)
{
    prime_processor(0, 0x80000008);
    load_cpu_flags();
    EXPECT_EQ(boot_cpu_flags.words[0], 1u);
    EXPECT_EQ(boot_cpu_flags.words[4], 0u);
    EXPECT_EQ(boot_cpu_flags.words[16], 0u);
    const std::vector<leaf> want = {{0, 0}, {0x80000000, 0}, {0x80000001, 0}};
    EXPECT_EQ(cpu_ops_fake::cpuid_calls(), want);
}

TEST_F(CpuFlags, MaximumExtendedLeaf80000008FillsWordsOneAndSix)
{
    prime_processor(0xd, 0x80000008);
    EXPECT_FALSE(test_cpu_feature_bit(cpu_feature_sev_ebx31));
    EXPECT_EQ(boot_cpu_flags.words[1], ext1_edx);
    EXPECT_EQ(boot_cpu_flags.words[6], ext1_ecx);
    EXPECT_EQ(boot_cpu_flags.words[8], 0u);
}

TEST_F(CpuFlags, LeafRangesAreTestedSeparately)
{
    // A basic maximum above 0xffff skips leaf 1 but still reads leaf 7; an extended maximum past
    // 0x8000ffff skips 0x80000001 but still reads 0x8000001f.
    prime_processor(0x10000, 0x80010000, 0x80000000);
    load_cpu_flags();
    EXPECT_EQ(boot_cpu_flags.words[0], 1u);
    EXPECT_EQ(boot_cpu_flags.words[16], leaf7_ecx);
    EXPECT_EQ(boot_cpu_flags.words[1], 0u);
    EXPECT_TRUE(test_cpu_feature_bit(cpu_feature_sev_ebx31));
}

TEST_F(CpuFlags, Leaf8000001fWithoutEbx31LeavesBit260Clear)
{
    prime_processor(0xd, 0x80000021, 0x7fffffff);
    EXPECT_FALSE(test_cpu_feature_bit(cpu_feature_sev_ebx31));
}

TEST_F(CpuFlags, LeafOneReplacesTheProbesBit)
{
    cpu_ops_fake::prime_cpuid(0, 0, {1, 0, 0, 0});
    cpu_ops_fake::prime_cpuid(1, 0, {0, 0, 0, 0x10}); // tsc, but no fpu bit
    cpu_ops_fake::prime_cpuid(0x80000000, 0, {0, 0, 0, 0});
    load_cpu_flags();
    EXPECT_EQ(boot_cpu_flags.words[0], 0x10u);
}

TEST_F(CpuFlags, LoadsOnce)
{
    prime_processor(0xd, 0x80000008);
    EXPECT_TRUE(test_cpu_feature_bit(cpu_feature_tsc));
    const size_t calls = cpu_ops_fake::cpuid_calls().size();
    EXPECT_GT(calls, 0u);
    EXPECT_TRUE(test_cpu_feature_bit(cpu_feature_rdrand));
    load_cpu_flags();
    EXPECT_EQ(cpu_ops_fake::cpuid_calls().size(), calls);
    EXPECT_EQ(cpu_ops_fake::fpu_probes(), 1u);
}

TEST_F(CpuFlags, WithoutCpuidOnlyTheProbeRuns)
{
    cpu_ops_fake::prime_flags(0x202, cpu_ops::flags_ac); // ID cannot change
    EXPECT_FALSE(test_cpu_feature_bit(cpu_feature_tsc));
    EXPECT_TRUE(cpu_ops_fake::cpuid_calls().empty());
    EXPECT_EQ(words()[0], 1u);
    EXPECT_EQ(boot_cpu_flags.loaded, 1);
    EXPECT_EQ(cpu_ops_fake::flags(), 0x202u); // the probe put EFLAGS back
}

struct FpuCase {
    u64 cr0;
    cpu_ops::fpu_probe_words answer;
    u64 cr0_after;
    unsigned cr0_writes;
    bool fpu_bit;
};

TEST_F(CpuFlags, FpuProbe)
{
    const FpuCase cases[] = {
        {0x11, fpu_answers, 0x11, 0, true},
        {0x1f, fpu_answers, 0x13, 1, true},      // EM and TS cleared, and they stay cleared
        {0x15, fpu_answers, 0x11, 1, true},      // EM alone
        {0x19, fpu_answers, 0x11, 1, true},      // TS alone
        {0x11, {0x0000, 0x003f}, 0x11, 0, true}, // only the checked bits matter
        {0x11, {0x0000, 0x103f}, 0x11, 0, false},
        {0x11, {0x0000, 0x033e}, 0x11, 0, false},
        {0x11, {0x0001, 0x037f}, 0x11, 0, false},
        {0x11, no_fpu, 0x11, 0, false},
    };
    for (const auto &c : cases) {
        SetUp();
        cpu_ops_fake::prime_cr0(c.cr0);
        cpu_ops_fake::prime_fpu(c.answer);
        cpu_ops_fake::prime_flags(0x202, cpu_ops::flags_ac);
        load_cpu_flags();
        EXPECT_EQ(cpu_ops_fake::cr0(), c.cr0_after) << "cr0 " << c.cr0;
        EXPECT_EQ(cpu_ops_fake::cr0_writes(), c.cr0_writes) << "cr0 " << c.cr0;
        EXPECT_EQ(boot_cpu_flags.words[0] & 1, c.fpu_bit ? 1u : 0u)
            << "status " << c.answer.status << " control " << c.answer.control;
    }
}

// Bits past the 704 of the record answer false, even though the loaded mark (set) follows the
// last word in memory.
TEST_F(CpuFlags, BitsBeyondTheRecordAreNeverSet)
{
    prime_processor(0xd, 0x80000008);
    load_cpu_flags();
    for (u32 &w : boot_cpu_flags.words)
        w = ~0u;
    EXPECT_TRUE(test_cpu_feature_bit(703));
    EXPECT_FALSE(test_cpu_feature_bit(704));
    EXPECT_FALSE(test_cpu_feature_bit(705));
    EXPECT_FALSE(test_cpu_feature_bit(0xffffffffu));
}

TEST_F(CpuFlags, EflagsBitToggles)
{
    cpu_ops_fake::prime_flags(0x246, cpu_ops::flags_id);
    EXPECT_TRUE(eflags_bit_toggles(cpu_ops::flags_id));
    EXPECT_EQ(cpu_ops_fake::flags(), 0x246u);
    EXPECT_FALSE(eflags_bit_toggles(cpu_ops::flags_ac));
    EXPECT_TRUE(eflags_bit_toggles(cpu_ops::flags_id | cpu_ops::flags_ac)); // any masked bit
    cpu_ops_fake::prime_flags(0x246 | cpu_ops::flags_id, cpu_ops::flags_id); // set bits flip too
    EXPECT_TRUE(eflags_bit_toggles(cpu_ops::flags_id));
    EXPECT_EQ(cpu_ops_fake::flags(), 0x246u | cpu_ops::flags_id);
}

TEST_F(CpuFlags, CpuidQueryStoresAllFour)
{
    cpu_ops_fake::prime_cpuid(0x21, 0, {0, 0x65746e49, 0x20202020, 0x5844546c});
    u32 a = 1, b = 1, c = 1, d = 1;
    cpuid_query(0x21, 0, &a, &b, &c, &d);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0x65746e49u);
    EXPECT_EQ(c, 0x20202020u);
    EXPECT_EQ(d, 0x5844546cu);
    const std::vector<leaf> want = {{0x21, 0}};
    EXPECT_EQ(cpu_ops_fake::cpuid_calls(), want);
}

} // namespace
