// SNP page states: page-state changes, validation by PVALIDATE or through the SVSM.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "coco/sev_guest.h"

#include <kavon/bootlib/cpu_flags.h>

using namespace sev_test;
using sim::hv;

namespace {

// Runs page-state changes and validations on a simulated SNP guest and compares hv.log, which
// keeps every exchange in order, with the expected sequence. Validation uses the instruction until
// below_vmpl0() sends it to the SVSM, and those calls use the MSR until bring_up_boot_ghcb() gives
// them a GHCB page. Pages missing from hv.pages count as validated already, so a direct validation
// that should succeed first sets its page to {false, false}.
constexpr u64 page = 0x100000;
using log_t = std::vector<std::string>;

class SnpPages : public ::testing::Test {
protected:
    machine m;
    void SetUp() override
    {
        m.boot(status_snp_guest);
        m.started(status_snp_guest);
        fake::mem.add_ram(page, 0x4000);
    }
    // Both the VMPL and the calling area are needed for the SVSM path; an area alone, at VMPL 0,
    // changes nothing. Its virtual and physical addresses are the same here.
    void below_vmpl0()
    {
        svsm_vmpl = 2;
        svsm_calling_area = svsm_calling_area_phys = m.calling_area_phys();
    }
};

TEST_F(SnpPages, AcceptMemoryChangesThenValidatesInAddressOrder)
{
    // The end is exclusive: 0x3000 bytes make three pages. Each one is made private before it is
    // validated.
    EXPECT_EQ(sim::run([] { snp_accept_memory(page, page + 0x3000); }), "");
    EXPECT_EQ(hv.log, (log_t{"psc private 100000", "pvalidate 100000", "psc private 101000", "pvalidate 101000",
                             "psc private 102000", "pvalidate 102000"}));
    hv.log.clear();
    EXPECT_EQ(sim::run([] { snp_accept_memory(page, page); }), "");
    EXPECT_TRUE(hv.log.empty());
}

TEST_F(SnpPages, ConversionOrder)
{
    // Validation is withdrawn before a page is shared and given only after it is private again.
    // The simulator fails the test on a page shared while still validated.
    EXPECT_EQ(sim::run([] { snp_convert_page_shared(page); }), "");
    EXPECT_EQ(sim::run([] { snp_convert_page_private(page); }), "");
    EXPECT_EQ(hv.log, (log_t{"invalidate 100000", "psc shared 100000", "psc private 100000", "pvalidate 100000"}));
    EXPECT_TRUE(hv.pages[page].validated);
    EXPECT_FALSE(hv.pages[page].shared);
}

TEST_F(SnpPages, OutsideSnpNothingHappens)
{
    sev_status_copy = status_sev | status_es;
    EXPECT_EQ(sim::run([] {
                  snp_convert_page_shared(page);
                  snp_convert_page_private(page);
              }),
              "");
    EXPECT_TRUE(hv.log.empty());
    EXPECT_FALSE(snp_active());
}

TEST_F(SnpPages, TheRegisteredGhcbSurvivesAPageStateChange)
{
    // The MSR protocol uses the same MSR that holds the GHCB address, so the exchange has to put
    // the old value back.
    hv.ghcb_msr = 0x7000;
    EXPECT_EQ(sim::run([] { snp_convert_page_shared(page); }), "");
    EXPECT_EQ(hv.ghcb_msr, 0x7000u);
}

TEST_F(SnpPages, Failures)
{
    // A page already validated reports carry: the boot path counts that as a failure.
    EXPECT_EQ(sim::run([] { pvalidate_4k_page(page, page, true); }), "terminate 1 2");
    // The refusal comes before any validation, so the reason is 1 instead of the 2 of a failed
    // validation.
    hv.refuse_psc = true;
    EXPECT_EQ(sim::run([] { snp_accept_memory(page, page + 0x1000); }), "terminate 1 1");
    EXPECT_EQ(hv.ghcb_msr, machine::termination_msr(1, 1));
}

TEST_F(SnpPages, TheSimulatorRefusesSharingAValidatedPage)
{
    // A raw request to share the page (operation 2 from bit 52 up, request code 0x014) with no
    // invalidation before it. This shows that the ordering tests would notice a missing step.
    EXPECT_NONFATAL_FAILURE(sim::run([] { u64 r = ghcb_msr_exchange(page | 2ull << 52 | 0x014); (void)r; }),
                            "still validated");
}

TEST_F(SnpPages, TouchesTheValidatedPageUnlessTheProcessorSaysNot)
{
    hv.pages[page] = {false, false};
    unsigned long before = fake::mem.reads;
    EXPECT_EQ(sim::run([] { pvalidate_4k_page(page, page, true); }), "");
    EXPECT_EQ(fake::mem.reads - before, 2u);
    // The first call left the page validated; without this reset the second would report carry and
    // terminate.
    hv.pages[page] = {false, false};
    boot_cpu_flags.words[cpu_feature_sev_ebx31 / 32] |= 1u << (cpu_feature_sev_ebx31 % 32);
    before = fake::mem.reads;
    EXPECT_EQ(sim::run([] { pvalidate_4k_page(page, page, true); }), "");
    EXPECT_EQ(fake::mem.reads - before, 0u);
}

TEST_F(SnpPages, AtVmpl0TheCallingAreaIsNeverTouched)
{
    // The pattern would be overwritten if the call went through the SVSM.
    std::memset(m.calling_area, 0x5a, sizeof m.calling_area);
    svsm_calling_area = svsm_calling_area_phys = m.calling_area_phys();
    hv.pages[page] = {false, false};
    EXPECT_EQ(sim::run([] { pvalidate_4k_page(page, page, true); }), "");
    EXPECT_EQ(m.calling_area[0], 0x5a);
    EXPECT_EQ(m.calling_area[8], 0x5a);
    EXPECT_EQ(hv.flags, 0x202u);
    EXPECT_EQ(hv.svsm_calls, 0u);
}

TEST_F(SnpPages, SvsmOverTheMsrRetriesUntilDone)
{
    below_vmpl0();
    // The first two results ask for another try and 0 ends the loop, so three calls are made, each
    // with its own MSR exit.
    hv.svsm_results = {0x80000007, 0x80000000, 0};
    hv.pages[page] = {false, false};
    EXPECT_EQ(sim::run([] { pvalidate_4k_page(page, page, true); }), "");
    EXPECT_EQ(hv.svsm_calls, 3u);
    EXPECT_EQ(hv.log, (log_t{"msr 16", "svsm validate 100000", "msr 16", "svsm validate 100000", "msr 16",
                             "svsm validate 100000"}));
    EXPECT_TRUE(hv.interrupts_disabled_during_svsm);
    EXPECT_EQ(hv.flags, 0x202u) << "interrupts on again";
    EXPECT_TRUE(hv.pages[page].validated);
    EXPECT_EQ(m.calling_area[0], 0);
}

TEST_F(SnpPages, SvsmKeepsInterruptsOffWhenTheyWere)
{
    below_vmpl0();
    // Bit 9, the interrupt flag, is clear. The call must restore the flags it found, not simply
    // turn interrupts on.
    hv.flags = 0x2;
    EXPECT_EQ(sim::run([] { snp_convert_page_shared(page); }), "");
    EXPECT_EQ(hv.flags, 0x2u);
    EXPECT_EQ(hv.log, (log_t{"msr 16", "svsm invalidate 100000", "psc shared 100000"}));
}

TEST_F(SnpPages, SvsmOverTheGhcb)
{
    m.map_ghcb_page();
    ASSERT_EQ(sim::run([] { EXPECT_TRUE(bring_up_boot_ghcb()); }), "");
    below_vmpl0();
    // Drops the exchanges of the GHCB bring-up, so that the log holds the validation alone.
    hv.log.clear();
    hv.pages[page] = {false, false};
    EXPECT_EQ(sim::run([] { pvalidate_4k_page(page, page, true); }), "");
    EXPECT_EQ(hv.log, (log_t{"exit 80000018", "svsm validate 100000"}));

    hv.pages[page] = {false, false};
    // A valid event (bit 31) of type 3, an exception, with vector 13.
    hv.inject_event = 1ull << 31 | 3 << 8 | 13;
    EXPECT_EQ(sim::run([] { pvalidate_4k_page(page, page, true); }), "fatal: SNP: Hypervisor requested exception\n");
    // A status that is neither success nor an event ends as a failed validation.
    hv.exit_info_1_reply = 2;
    EXPECT_EQ(sim::run([] { pvalidate_4k_page(page, page, false); }), "terminate 1 2");
}

TEST_F(SnpPages, SvsmFailures)
{
    below_vmpl0();
    // Unlike the results that lead to a retry, this one is final.
    hv.svsm_results = {0x80000001};
    EXPECT_EQ(sim::run([] { pvalidate_4k_page(page, page, true); }), "terminate 1 2");
    // A call that the SVSM never takes up has to end in a termination as well, not in endless
    // waiting.
    hv.svsm_takes_calls = false;
    EXPECT_EQ(sim::run([] { pvalidate_4k_page(page, page, true); }), "terminate 1 2");
}

} // namespace
