// The GHCB protocol: the boot GHCB page's life cycle through the real identity map, the page
// exit's result, CPUID through the hypervisor, and the simulated hypervisor's own refusals.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "coco/sev_guest.h"
#include "paging/ident_map.h"
#include "traps/idt.h"

#include <kavon/bootlib/cpu_flags.h>

using namespace sev_test;
using sim::hv;

namespace {

// Under the identity map the page's address is also its guest physical address, so one value
// serves for page table lookups, the RMP and registration.
u64 ghcb_gpa() { return reinterpret_cast<u64>(&ghcb_scratch_page); }
std::string hex(u64 v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

// Booting is left to snp_guest() rather than SetUp, so a test can boot several times or change the
// machine at a chosen point. The GHCB page is mapped then, but not yet brought up.
class Ghcb : public ::testing::Test {
protected:
    machine m;
    void snp_guest()
    {
        m.boot(status_snp_guest);
        m.started(status_snp_guest);
        m.map_ghcb_page();
    }
};

TEST_F(Ghcb, LifeCycleInAnSnpGuest)
{
    snp_guest();
    // Filled with a nonzero pattern so that the check for a zeroed buffer cannot pass by chance.
    std::memset(&ghcb_scratch_page, 0xa5, sizeof ghcb_scratch_page);
    ASSERT_EQ(sim::run([] { EXPECT_TRUE(bring_up_boot_ghcb()); }), "");
    EXPECT_EQ(active_ghcb, &ghcb_scratch_page);
    EXPECT_EQ(machine::leaf_entry(ghcb_gpa()) & (1ull << cbit), 0u) << "mapped decrypted";
    EXPECT_EQ(ghcb_scratch_page.shared_buffer[100], 0) << "zeroed";
    EXPECT_EQ(hv.registered_ghcb, ghcb_gpa());
    std::string g = hex(ghcb_gpa());
    // The order matters: validation is withdrawn while the page is still private, then the page
    // becomes shared, and only then is it registered. Release runs the other way, private first
    // and validated after.
    EXPECT_EQ(hv.log, (std::vector<std::string>{"invalidate " + g, "psc shared " + g, "msr 12"}));

    // In use: a CPUID exit goes through; the hypervisor checks the page is shared and registered.
    hv.cpuid[{0x80000008, 0}] = {0x3030, 0, 0, 0};
    cpuid_leaf leaf{0x80000008, 0, 0, 0, 0, 0};
    ASSERT_EQ(sim::run([&] { cpuid_from_hypervisor(active_ghcb, nullptr, &leaf); }), "");
    EXPECT_EQ(leaf.eax, 0x3030u);

    hv.log.clear();
    ASSERT_EQ(sim::run([] { release_boot_ghcb(); }), "");
    EXPECT_EQ(active_ghcb, nullptr);
    u64 pte = machine::leaf_entry(ghcb_gpa());
    EXPECT_TRUE(pte & (1ull << cbit)) << "encrypted again";
    EXPECT_FALSE(pte & 1) << "unmapped";
    EXPECT_EQ(hv.log, (std::vector<std::string>{"psc private " + g, "pvalidate " + g}));
    // The page is unmapped by now, so a stray access faults. The check covers exactly its 4 KiB:
    // offset 0xfff belongs to it, 0x1000 does not.
    EXPECT_TRUE(is_ghcb_page_fault(ghcb_gpa() + 0xfff));
    EXPECT_FALSE(is_ghcb_page_fault(ghcb_gpa() + 0x1000));
}

// One reply has the right response code but the next page's address, the other the right address
// but the wrong code. Both parts must match, or the guest terminates.
TEST_F(Ghcb, RegistrationRefused)
{
    for (u64 reply : {(ghcb_gpa() + 0x1000) | 0x013, ghcb_gpa() | 0x014}) {
        snp_guest();
        hv.register_reply = reply;
        EXPECT_EQ(sim::run([] { bring_up_boot_ghcb(); }), "terminate 1 0");
    }
}

// Release with no page up returns before it looks at the processor's features, so missing RDRAND
// does no harm there. Once the page is up, the same call stops the boot.
TEST_F(Ghcb, ReleaseNeedsRdrandOnlyWhenThePageIsUp)
{
    snp_guest();
    boot_cpu_flags.words[cpu_feature_rdrand / 32] = 0;
    EXPECT_EQ(sim::run([] { release_boot_ghcb(); }), "");
    EXPECT_TRUE(hv.log.empty());
    ASSERT_EQ(sim::run([] { bring_up_boot_ghcb(); }), "");
    EXPECT_EQ(sim::run([] { release_boot_ghcb(); }),
              "RDRAND instruction not supported - no trusted source of randomness available\n");
}

// Checks the simulator itself, since the other tests rely on it to catch a misused page. Each step
// breaks a single condition and leaves the others met, so the message shows which check fired.
TEST_F(Ghcb, TheSimulatorRefusesAPrivateOrUnregisteredPage)
{
    snp_guest();
    hv.cpuid[{1, 0}] = {1, 2, 3, 4};
    ghcb *g = &ghcb_scratch_page;
    // Registered and shared in the RMP, but still mapped encrypted.
    hv.registered_ghcb = ghcb_gpa();
    hv.pages[ghcb_gpa()] = {true, false};
    // EXPECT_NONFATAL_FAILURE passes only if the statement raises exactly one nonfatal failure
    // containing this text.
    EXPECT_NONFATAL_FAILURE(sev_es_ghcb_hv_call(g, nullptr, 0x72, 0, 0), "encrypted");
    // Without this hook the mapping is no longer checked, so the later refusals can be reached
    // while the page is still mapped encrypted.
    hv.page_mapped_decrypted = nullptr;
    hv.pages[ghcb_gpa()] = {false, true};
    EXPECT_NONFATAL_FAILURE(sev_es_ghcb_hv_call(g, nullptr, 0x72, 0, 0), "private");
    hv.pages[ghcb_gpa()] = {true, false};
    hv.registered_ghcb.reset();
    EXPECT_NONFATAL_FAILURE(sev_es_ghcb_hv_call(g, nullptr, 0x72, 0, 0), "not registered");
}

// A guest with SEV-ES but not SNP. The page is put in use directly, without bring-up or
// registration, so these tests exercise the exchange alone.
class GhcbEsGuest : public ::testing::Test {
protected:
    machine m;
    void SetUp() override
    {
        m.boot(status_sev | status_es);
        m.started(status_sev | status_es);
        active_ghcb = &ghcb_scratch_page;
    }
};

// Version 3 is refused first. With version 2 restored, the freshly invalidated page has no
// register marked valid, and a CPUID exit needs its inputs marked.
TEST_F(GhcbEsGuest, TheSimulatorChecksUsageVersionAndValidBits)
{
    ghcb *g = &ghcb_scratch_page;
    hv.cpuid[{1, 0}] = {1, 2, 3, 4};
    ghcb_protocol_version = 3;
    EXPECT_NONFATAL_FAILURE(sev_es_ghcb_hv_call(g, nullptr, 0x72, 0, 0), "version");
    ghcb_protocol_version = 2;
    ghcb_invalidate(g);
    EXPECT_NONFATAL_FAILURE(sev_es_ghcb_hv_call(g, nullptr, 0x72, 0, 0), "CPUID exit without");
}

// One hypervisor answer and what the guest must make of it. When event is set it is injected and
// info1 is not used.
struct result_case {
    const char *name;
    u64 info1;
    std::optional<u64> event;
    es_result expected;
    u64 vector, error_code;
};

class GhcbResults : public GhcbEsGuest, public ::testing::WithParamInterface<result_case> {};

TEST_P(GhcbResults, ExitResult)
{
    const result_case &c = GetParam();
    ghcb *g = &ghcb_scratch_page;
    hv.tsc = 5;
    if (c.event)
        hv.inject_event = c.event;
    else
        hv.exit_info_1_reply = c.info1;
    // Zeroed so that the rows expecting vector 0 and error code 0 also prove that a rejected event
    // leaves the context untouched.
    es_em_ctxt ctxt{};
    es_result r = ES_OK;
    ghcb_invalidate(g);
    EXPECT_EQ(sim::run([&] { r = sev_es_ghcb_hv_call(g, &ctxt, 0x6e, 0, 0); }), "");
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(ctxt.fi.vector, c.vector);
    EXPECT_EQ(ctxt.fi.error_code, c.error_code);
}

// Event layout: vector in bits 0-7, type in bits 8-10, bit 11 for "has an error code", bit 31 for
// valid, the error code in the upper half. GpWithErrorCode is thus 0x123480000b0d: vector 13, type
// 3, error code 0x1234.
constexpr u64 ev_valid = 1ull << 31, ev_exception = 3 << 8, ev_has_error = 1 << 11;
// Only #GP and #UD are passed on as exceptions; a page fault, another event type or a clear valid
// bit becomes ES_VMM_ERROR. UdWithoutErrorCode carries 0x99 in its upper half, but bit 11 is
// clear, so the reported error code stays 0.
const result_case result_cases[] = {
    {"Ok", 0, {}, ES_OK, 0, 0},
    {"OnlyLowHalfCounts", 0x100000000ull, {}, ES_OK, 0, 0},
    {"Status2", 2, {}, ES_VMM_ERROR, 0, 0},
    {"GpWithErrorCode", 0, ev_valid | ev_exception | ev_has_error | 13 | 0x1234ull << 32, ES_EXCEPTION, 13, 0x1234},
    {"UdWithoutErrorCode", 0, ev_valid | ev_exception | 6 | 0x99ull << 32, ES_EXCEPTION, 6, 0},
    {"PageFaultIsNotServed", 0, ev_valid | ev_exception | ev_has_error | 14, ES_VMM_ERROR, 0, 0},
    {"ValidBitClear", 0, ev_exception | ev_has_error | 13, ES_VMM_ERROR, 0, 0},
    {"UpperBitsAreNoValidBit", 0, 0xffffffff00000000ull | ev_exception | 13, ES_VMM_ERROR, 0, 0},
    {"NotAnException", 0, ev_valid | 2 << 8 | 13, ES_VMM_ERROR, 0, 0},
};

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, GhcbResults, ::testing::ValuesIn(result_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GhcbEsGuest, CpuidThroughThePageCarriesXcr0)
{
    hv.cpuid[{0xd, 1}] = {0x1f, 0x240, 0, 0};
    cpuid_leaf leaf{0xd, 1, 0, 0, 0, 0};
    ASSERT_EQ(sim::run([&] { cpuid_from_hypervisor(active_ghcb, nullptr, &leaf); }), "");
    EXPECT_EQ(ghcb_scratch_page.save.xcr0, 1u) << "x87 only without OSXSAVE";
    EXPECT_EQ(leaf.eax, 0x1fu);
    EXPECT_EQ(leaf.ebx, 0x240u) << "the low half of what came back";

    // Bit 18 of CR4 is OSXSAVE. With it set the guest sends the real XCR0 instead of the fixed 1.
    fake::processor.cr4 = 1 << 18;
    hv.xcr0 = 0x207;
    ASSERT_EQ(sim::run([&] { cpuid_from_hypervisor(active_ghcb, nullptr, &leaf); }), "");
    EXPECT_EQ(ghcb_scratch_page.save.xcr0, 0x207u);

    // The hypervisor leaves RBX unmarked in its CPUID reply. An incomplete reply ends the guest
    // instead of yielding a partly filled leaf.
    hv.omit_valid.insert({0x72, 99}); // RBX
    EXPECT_EQ(sim::run([&] { cpuid_from_hypervisor(active_ghcb, nullptr, &leaf); }), "terminate 1 5");
    // Cleared so that the next termination can come only from the error status.
    hv.omit_valid.clear();
    hv.exit_info_1_reply = 2;
    EXPECT_EQ(sim::run([&] { cpuid_from_hypervisor(active_ghcb, nullptr, &leaf); }), "terminate 1 5");
}

// The MSR protocol fetches one register per exchange, so a full leaf costs four; the counter runs
// on from 4 to 8. A request has no room for a subleaf, so leaf 7 subleaf 1 fails with -22 before
// any exchange, while subleaf 5 of 0x80000008 does not matter and is let through.
TEST(GhcbMsr, CpuidExchanges)
{
    machine m;
    m.boot(status_sev | status_es);
    hv.cpuid[{7, 0}] = {0, 0x1, 0x2, 0x3};
    hv.cpuid[{0x80000008, 0}] = {0x3030, 0, 0, 0};
    cpuid_leaf leaf{7, 1, 0, 0, 0, 0};
    EXPECT_EQ(__sev_cpuid_hv_msr(&leaf), -22);
    EXPECT_EQ(hv.msr_cpuid_exchanges, 0u);
    leaf = {7, 0, 0, 0, 0, 0};
    EXPECT_EQ(__sev_cpuid_hv_msr(&leaf), 0);
    EXPECT_EQ(hv.msr_cpuid_exchanges, 4u);
    EXPECT_EQ(leaf.ebx, 1u);
    EXPECT_EQ(leaf.edx, 3u);
    leaf = {0x80000008, 5, 0, 0, 0, 0};
    EXPECT_EQ(__sev_cpuid_hv_msr(&leaf), 0);
    EXPECT_EQ(hv.msr_cpuid_exchanges, 8u);
    EXPECT_EQ(leaf.eax, 0x3030u);
    // A CPUID reply must carry code 0x005. The direct call reports -5 for anything else, and
    // cpuid_from_hypervisor, which uses the MSR when given no page, turns that error into
    // termination.
    hv.cpuid_msr_reply = 0x006;
    EXPECT_EQ(__sev_cpuid_hv_msr(&leaf), -5);
    EXPECT_EQ(sim::run([&] { cpuid_from_hypervisor(nullptr, nullptr, &leaf); }), "terminate 1 5");
    EXPECT_EQ(hv.ghcb_msr, machine::termination_msr(1, 5));
}

// No page is in use at the start, so the check brings one up itself to report the feature mask.
// Bit 7 is supported and must not appear in the mask; bit 3 must.
TEST_F(Ghcb, UnsupportedSnpFeaturesStopThroughThePage)
{
    snp_guest();
    sev_status_copy = status_snp_guest | 1ull << 3 | 1ull << 7;
    EXPECT_EQ(sim::run([] { halt_on_unsupported_snp_features(); }), "terminate 0 2");
    EXPECT_EQ(hv.ghcb_terminate_info2, 1ull << 3) << "the unsupported bits only";
}

// With protocol version 1 the guest ends through the MSR, which carries only the reason, so no
// feature mask reaches the hypervisor.
TEST_F(Ghcb, UnsupportedSnpFeaturesWithProtocolVersion1)
{
    snp_guest();
    sev_status_copy = status_snp_guest | 1ull << 4;
    ghcb_protocol_version = 1;
    EXPECT_EQ(sim::run([] { halt_on_unsupported_snp_features(); }), "terminate 0 2");
    EXPECT_FALSE(hv.ghcb_terminate_info2);
    EXPECT_EQ(hv.ghcb_msr, machine::termination_msr(0, 2));
}

// With nothing to report the check returns without bringing up the GHCB page.
TEST_F(Ghcb, SupportedSnpFeaturesPass)
{
    snp_guest();
    sev_status_copy = status_snp_guest | 1ull << 7 | 1ull << 23;
    EXPECT_EQ(sim::run([] { halt_on_unsupported_snp_features(); }), "");
    EXPECT_EQ(active_ghcb, nullptr);
}

} // namespace

namespace {

TEST_F(Ghcb, TheBlobAndItsTableAreMappedForAnSnpGuest)
{
    snp_guest();
    m.add_entry(0, 0, 0x10);
    // Being apart from the blob, the table needs a mapping of its own; one made for the blob's
    // region would not cover it.
    m.blob.cpuid_phys = 0x40200000; // a 2 MiB region of its own
    m.blob.cpuid_len = 4096;
    fake::mem.add_ram(0x40200000, 4096);
    m.hand_over_blob();
    m.bp.cc_blob_address = blob_at;
    hv.rdrand_values = {1};
    EXPECT_EQ(sim::run([&] { EXPECT_EQ(map_cc_blob_for_sev(ident_top_table), ident_top_table); }), "");
    EXPECT_TRUE(machine::leaf_entry(blob_at) & 1);
    EXPECT_TRUE(machine::leaf_entry(0x40200000) & 1);
}

TEST_F(Ghcb, AnSnpGuestWithoutBlobMapsNothing)
{
    snp_guest();
    m.bp.cc_blob_address = 0;
    // Taken after the guest has started, so the comparison counts only table pages used by the
    // call under test.
    u64 used = page_table_pool.used;
    hv.rdrand_values = {1};
    EXPECT_EQ(sim::run([&] { map_cc_blob_for_sev(ident_top_table); }), "");
    EXPECT_EQ(page_table_pool.used, used) << "no blob read at address 0, nothing mapped";
    EXPECT_EQ(machine::leaf_entry(0), 0u);
}

} // namespace

namespace {

// No table page left for splitting the GHCB page's 2 MiB mapping: the page cannot come up.
TEST_F(Ghcb, NoGhcbPageStopsTheGuest)
{
    snp_guest();
    // Marked full only after snp_guest() has built its mappings, so the first allocation to fail
    // is the one for the split.
    page_table_pool.used = page_table_pool.size;
    sev_status_copy = status_snp_guest | 1ull << 3;
    EXPECT_EQ(sim::run([] { halt_on_unsupported_snp_features(); }), "terminate 0 2");
    EXPECT_EQ(active_ghcb, nullptr);
    pt_regs regs{};
    // The #VC handler cannot work without a page either, and ends with the general reason 0
    // instead of the unsupported-feature reason 2.
    EXPECT_EQ(sim::run([&] { handle_vc_exception(&regs, 0x72); }), "terminate 0 0");
}

} // namespace
