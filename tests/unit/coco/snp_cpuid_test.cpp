// CPUID from the SNP CPUID table, with its adjustments.
#include <gtest/gtest.h>

#include <cpuid.h>

#include "coco/sev_guest.h"

using namespace sev_test;
using sim::hv;

namespace {

// Drives snp_cpuid() with a table built entry by entry and checks the registers it hands back. A
// test adds entries to m.table, calls install() to copy them to where the lookup reads, sets CR4,
// XCR0, XSS or the hypervisor's answers as needed, and then asks. The order matters: an entry
// added after install() is missing from the copy.
class SnpCpuid : public ::testing::Test {
protected:
    machine m;
    void SetUp() override { m.boot(status_snp_guest); }
    // The table as start-up leaves it: copied, with its highest leaves.
    void install()
    {
        snp_cpuid_copy = m.table;
        // The highest leaves come from EAX of leaf 0 and leaf 0x80000000. A table without one of
        // them leaves that maximum as it was.
        for (u32 i = 0; i < m.table.count; i++) {
            const snp_cpuid_fn &e = m.table.fn[i];
            if (e.eax_in == 0)
                snp_cpuid_max_std_leaf = e.eax;
            if (e.eax_in == 0x80000000)
                snp_cpuid_max_ext_leaf = e.eax;
        }
    }
    // leaf carries the question in and the answer out, so asking again with the same block repeats
    // the question. A termination or fatal message makes run() return a non-empty string, which
    // fails the test here.
    int ask(cpuid_leaf &leaf)
    {
        int r = 0;
        EXPECT_EQ(sim::run([&] { r = snp_cpuid(nullptr, nullptr, &leaf); }), "");
        return r;
    }
};

TEST_F(SnpCpuid, NoTable)
{
    // The nines are markers: without install() the lookup must refuse and leave the registers as
    // they were.
    cpuid_leaf leaf{1, 0, 9, 9, 9, 9};
    EXPECT_EQ(ask(leaf), -95);
    EXPECT_EQ(leaf.eax, 9u);
    EXPECT_EQ(leaf.edx, 9u);
}

TEST_F(SnpCpuid, SubleafMatching)
{
    m.add_entry(0, 0, 0x10);
    m.add_entry(0x80000000, 0, 0x80000008);
    m.add_entry(0x80000008, 0, 0x3030);
    m.add_entry(7, 0, 0, 0x1234);
    install();
    cpuid_leaf leaf{0x80000008, 5, 0, 0, 0, 0};
    EXPECT_EQ(ask(leaf), 0);
    EXPECT_EQ(leaf.eax, 0x3030u) << "a leaf without sub-leaves ignores ECX";
    // Leaf 7 does have sub-leaves, so the entry for sub-leaf 0 must not match. The ones must be
    // overwritten with zeros.
    leaf = {7, 1, 1, 1, 1, 1};
    EXPECT_EQ(ask(leaf), 0);
    EXPECT_EQ(leaf.ebx, 0u) << "sub-leaf 1 is not sub-leaf 0";
}

TEST_F(SnpCpuid, MissingLeavesReadAsZeros)
{
    m.add_entry(0, 0, 0x10);
    install();
    // In turn: a leaf below the maximum 0x10 with no entry, one above it, one in the hypervisor's
    // range, and an extended leaf although the table has no 0x80000000.
    for (u32 fn : {0x3u, 0x20u, 0x40000000u, 0x80000001u}) {
        cpuid_leaf leaf{fn, 0, 7, 7, 7, 7};
        EXPECT_EQ(ask(leaf), 0) << fn;
        EXPECT_EQ(leaf.eax | leaf.ebx | leaf.ecx | leaf.edx, 0u) << fn;
    }
    EXPECT_TRUE(hv.log.empty()) << "no hypervisor question";
}

TEST_F(SnpCpuid, Leaf1TakesTheApicIdFromTheHypervisor)
{
    m.add_entry(0, 0, 0x10);
    m.add_entry(1, 0, 0x00a00f11, 0x00100800, 0x76d8320b, 0x178bfbff & ~(1u << 9));
    install();
    // Only the top byte of EBX and EDX bit 9 are to be merged: 0x05000000 with the table's
    // 0x00100800 gives 0x05100800. The table has bit 9 cleared, so a set bit can only come from
    // here.
    hv.cpuid[{1, 0}] = {0, 0x05000000, 0, 1u << 9};
    cpuid_leaf leaf{1, 0, 0, 0, 0, 0};
    EXPECT_EQ(ask(leaf), 0);
    EXPECT_EQ(leaf.ebx, 0x05100800u);
    EXPECT_TRUE(leaf.edx & (1u << 9));
    EXPECT_EQ(leaf.ecx & (1u << 27), 0u) << "OSXSAVE clear: the table's bit 27 stays";
    EXPECT_EQ(hv.msr_cpuid_exchanges, 4u) << "through the MSR protocol without a GHCB";
    // CR4.OSXSAVE. ECX bit 27 has to follow the register as it is at each lookup.
    fake::processor.cr4 = 1 << 18;
    EXPECT_EQ(ask(leaf), 0);
    EXPECT_TRUE(leaf.ecx & (1u << 27));
}

TEST_F(SnpCpuid, Leaf7FollowsCr4Pke)
{
    m.add_entry(0, 0, 0x10);
    // The table sets ECX bit 4, so the first lookup must clear it while CR4.PKE (bit 22) is off.
    m.add_entry(7, 0, 0, 0, 1u << 4, 0);
    install();
    cpuid_leaf leaf{7, 0, 0, 0, 0, 0};
    EXPECT_EQ(ask(leaf), 0);
    EXPECT_EQ(leaf.ecx, 0u);
    fake::processor.cr4 = 1 << 22;
    EXPECT_EQ(ask(leaf), 0);
    EXPECT_EQ(leaf.ecx, 1u << 4);
}

struct xsave_case {
    const char *name;
    u32 subleaf;
    u64 xcr0, xss;
    // Bit 1 announces XSAVEC and bit 3 XSAVES; with neither, sub-leaf 1 has no compacted size to
    // compute.
    u32 sub1_eax;
    std::vector<std::array<u32, 3>> components; // (index, size, offset)
    int result;
    u32 ebx;
};

class SnpCpuidXsave : public SnpCpuid, public ::testing::WithParamInterface<xsave_case> {};

TEST_P(SnpCpuidXsave, AreaSize)
{
    const xsave_case &c = GetParam();
    m.add_entry(0, 0, 0x10);
    m.add_entry(0xd, 0, 0x7, 0x340, 0, 0, 1, 0);
    m.add_entry(0xd, 1, c.sub1_eax, 0x340, 0, 0, 3, 0);
    for (auto [index, size, offset] : c.components)
        m.add_entry(0xd, index, size, offset);
    install();
    // Without CR4.OSXSAVE the lookup would assume x87 only and ignore the XCR0 of the case.
    fake::processor.cr4 = 1 << 18;
    hv.xcr0 = c.xcr0;
    hv.xss = c.xss;
    cpuid_leaf leaf{0xd, c.subleaf, 0, 0, 0, 0};
    EXPECT_EQ(ask(leaf), c.result);
    if (c.result == 0)
        EXPECT_EQ(leaf.ebx, c.ebx);
}

// Sizes start from 576 bytes, the legacy area and header. The standard format takes the largest
// offset plus size: 1664 + 1024 = 2688. The compacted one adds sizes and ignores offsets: 576 +
// 256 + 16 = 848, where XSS bit 8 brings in component 8. XSS counts only with XSAVES, so the
// XSAVEC case stays at 832. XCR0 0x207 asks for component 9, which has no entry, hence -22.
const xsave_case xsave_cases[] = {
    {"Standard", 0, 0x7, 0, 0xf, {{2, 256, 576}}, 0, 832},
    {"MissingComponent", 0, 0x207, 0, 0xf, {{2, 256, 576}}, -22, 0},
    {"OnlyTheFirstEntryCounts", 0, 0x7, 0, 0xf, {{2, 256, 576}, {2, 512, 1024}}, 0, 832},
    {"LargestEnd", 0, 0xe7, 0, 0xf, {{2, 256, 576}, {5, 64, 1088}, {6, 512, 1152}, {7, 1024, 1664}}, 0, 2688},
    {"CompactedWithXsaves", 1, 0x7, 1ull << 8, 0xf, {{2, 256, 576}, {8, 16, 0}}, 0, 576 + 256 + 16},
    {"CompactedWithXsavecOnly", 1, 0x7, 1ull << 8, 0x2, {{2, 256, 576}}, 0, 832},
    {"NeitherXsavecNorXsaves", 1, 0x7, 0, 0x1, {{2, 256, 576}}, -22, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, SnpCpuidXsave, ::testing::ValuesIn(xsave_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SnpCpuid, XsaveEntriesForAnotherBaselineArePassedOver)
{
    m.add_entry(0, 0, 0x10);
    m.add_entry(0xd, 0, 0x7, 0x999, 0, 0, 7, 0); // computed for XCR0 7: not usable
    m.add_entry(0xd, 0, 0x3, 0x240, 0, 0, 3, 0);
    install();
    cpuid_leaf leaf{0xd, 0, 0, 0, 0, 0};
    EXPECT_EQ(ask(leaf), 0);
    EXPECT_EQ(leaf.eax, 0x3u);
    EXPECT_EQ(leaf.ebx, 576u) << "x87 only without OSXSAVE";
}

// A table built from this machine's own answers gives the XSAVE size this machine reports.
TEST_F(SnpCpuid, OracleThisMachinesXsaveSize)
{
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    // XGETBV faults when the operating system has not enabled OSXSAVE, so this check must come
    // first.
    if (!(c & (1u << 27)))
        GTEST_SKIP() << "no OSXSAVE on this machine";
    u32 lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    u64 xcr0 = u64{hi} << 32 | lo;
    m.add_entry(0, 0, 0xd);
    __cpuid_count(0xd, 0, a, b, c, d);
    u32 host_size = b;
    m.add_entry(0xd, 0, a, 0, c, d, 1, 0); // EBX left 0: the lookup must compute it
    // Sub-leaves 0 and 1 are not component descriptions, so the components start at 2. One that
    // reports size 0 is absent and gets no entry.
    for (u32 i = 2; i < 63; i++) {
        __cpuid_count(0xd, i, a, b, c, d);
        if (a != 0)
            m.add_entry(0xd, i, a, b, c, d);
    }
    install();
    fake::processor.cr4 = 1 << 18;
    hv.xcr0 = xcr0;
    cpuid_leaf leaf{0xd, 0, 0, 0, 0, 0};
    EXPECT_EQ(ask(leaf), 0);
    EXPECT_EQ(leaf.ebx, host_size) << "XCR0 0x" << std::hex << xcr0;
}

TEST_F(SnpCpuid, ExtendedApicId)
{
    m.add_entry(0, 0, 0x10);
    m.add_entry(0x80000000, 0, 0x8000001f);
    m.add_entry(0x8000001e, 0, 0x11, 0x2200ff, 0x3300ff, 0);
    install();
    // EAX is taken whole, but only the low byte of EBX and ECX: 0x2200ff with 0xab01 gives
    // 0x220001, so the 0xab must not come through.
    hv.cpuid[{0x8000001e, 0}] = {0x9, 0xab01, 0xcd02, 0};
    cpuid_leaf leaf{0x8000001e, 0, 0, 0, 0, 0};
    EXPECT_EQ(ask(leaf), 0);
    EXPECT_EQ(leaf.eax, 0x9u);
    EXPECT_EQ(leaf.ebx, 0x220001u);
    EXPECT_EQ(leaf.ecx, 0x330002u);
}

TEST_F(SnpCpuid, TopologyLeafTakesTheX2ApicId)
{
    m.add_entry(0, 0, 0x10);
    m.add_entry(0xb, 1, 0x4, 0x2, 0x201, 0);
    install();
    // The answer sits under sub-leaf 0 although the guest asks for sub-leaf 1, because an
    // MSR-protocol request has no room for a sub-leaf. Only EDX is taken from it.
    hv.cpuid[{0xb, 0}] = {0, 0, 0, 0x17};
    cpuid_leaf leaf{0xb, 1, 0, 0, 0, 0};
    EXPECT_EQ(ask(leaf), 0);
    EXPECT_EQ(leaf.ecx, 0x201u);
    EXPECT_EQ(leaf.edx, 0x17u);
}

} // namespace
