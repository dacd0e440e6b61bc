// SEV detection and the start-up checks, against the simulated hypervisor.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "bootlib/cpu_ops_fake.h"
#include "coco/sev_guest.h"
#include "paging/ident_map.h"

using namespace sev_test;
using sim::hv;

namespace {

class SevStartup : public ::testing::Test {
protected:
    machine m;
    // An SNP guest at VMPL 0 with a well-formed blob, changed by the case before it boots.
    std::string start(const std::function<void(machine &)> &change)
    {
        m.boot(status_snp_guest);
        m.add_entry(0, 0, 0x10);
        m.add_entry(0x80000000, 0, 0x80000021);
        // The change runs after boot(), which would wipe it, and before hand_over_blob(), which
        // copies the blob and table into fake memory. It may alter the global hv as well as m.
        change(m);
        m.hand_over_blob();
        // An empty string means detection returned by itself; otherwise it is the reason stored
        // before the jump back into sim::run().
        return sim::run([&] { detect_and_enable_sev(&m.bp); });
    }
};

struct failure_case {
    const char *name;
    std::function<void(machine &)> change;
    std::string outcome; // "terminate S R" or the boot_error message
};

class SevStartupFailures : public SevStartup, public ::testing::WithParamInterface<failure_case> {};

TEST_P(SevStartupFailures, EndsAsTheTableSays)
{
    const failure_case &c = GetParam();
    EXPECT_EQ(start(c.change), c.outcome);
    unsigned set, reason;
    // Both numbers parse just for the terminate outcomes, so a boot_error message skips the MSR
    // check. The request is still in the MSR because the simulator stops the guest without writing
    // a reply; "terminate 1 4" leaves 0x41100.
    if (std::sscanf(c.outcome.c_str(), "terminate %u %u", &set, &reason) == 2)
        EXPECT_EQ(hv.ghcb_msr, machine::termination_msr(set, reason));
    EXPECT_EQ(encryption_mask, 0u) << "no encryption mask after a failed start-up";
}

// Rows about the secrets page first clear hv.at_vmpl0, since at VMPL 0 that page is not read and
// the bad field would go unnoticed. A zero cpuid_phys needs a nonzero cpuid_len beside it, or
// hand_over_blob() puts its defaults in both.
const failure_case failure_cases[] = {
    {"BadMagic", [](machine &m) { m.blob.magic = 0x45444d42; }, "terminate 0 2"},
    {"NoCpuidTable", [](machine &m) { m.blob.cpuid_phys = 0, m.blob.cpuid_len = 4096; }, "terminate 1 4"},
    {"CpuidLen4095", [](machine &m) { m.blob.cpuid_phys = cpuid_at, m.blob.cpuid_len = 4095; }, "terminate 1 4"},
    {"Count0", [](machine &m) { m.table.count = 0; }, "terminate 1 4"},
    {"Count65", [](machine &m) { m.table.count = 65; }, "terminate 1 4"},
    {"NoSecretsPage", [](machine &m) { hv.at_vmpl0 = false; }, "terminate 1 6"},
    {"SecretsLen", [](machine &m) { hv.at_vmpl0 = false, m.secrets(1), m.blob.secrets_len = 4095; }, "terminate 1 6"},
    {"NoSvsm", [](machine &m) { hv.at_vmpl0 = false, m.secrets(1, 0); }, "terminate 1 7"},
    {"SvsmSaysVmpl0", [](machine &m) { hv.at_vmpl0 = false, m.secrets(0); }, "terminate 1 8"},
    {"CallingAreaUnaligned",
     [](machine &m) {
         hv.at_vmpl0 = false;
         // This writes the aligned address first; the next line then moves it 8 bytes off the page
         // boundary.
         m.secrets(1);
         fake::mem.put<u64>(secrets_at + 0x150, m.calling_area_phys() + 8);
     },
     "terminate 1 9"},
    {"SevInfoCode", [](machine &) { hv.sev_info_reply = u64{2} << 48 | u64{1} << 32 | 0x003; }, "terminate 0 1"},
    {"HighestVersion0", [](machine &) { hv.version_min = 0, hv.version_max = 0; }, "terminate 0 1"},
    {"LowestVersion3", [](machine &) { hv.version_min = 3, hv.version_max = 5; }, "terminate 0 1"},
    {"SnpWithVersion1", [](machine &) { hv.version_min = 1, hv.version_max = 1; }, "terminate 0 2"},
    {"FeaturesCode", [](machine &) { hv.features_reply = 0x1082; }, "terminate 0 2"},
    {"NoSnpFeature", [](machine &) { hv.features = 0x20; }, "terminate 0 2"},
    {"BelowVmpl0WithoutMultiVmpl", [](machine &m) { hv.at_vmpl0 = false, m.secrets(2), hv.features = 1; },
     "terminate 1 3"},
    {"BlobWithoutSnp", [](machine &) { hv.sev_status = status_sev | status_es; },
     "SEV-SNP supported indicated by CC blob, but not SEV status MSR."},
};

INSTANTIATE_TEST_SUITE_P(Table, SevStartupFailures, ::testing::ValuesIn(failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The highest leaves come from the two entries start() adds, and the hypervisor range stays 0
// because no entry covers it.
TEST_F(SevStartup, SnpGuestAtVmpl0)
{
    EXPECT_EQ(start([](machine &) {}), "");
    EXPECT_EQ(encryption_mask, 1ull << cbit);
    EXPECT_EQ(sev_status_copy, status_snp_guest);
    EXPECT_EQ(ghcb_protocol_version, 2);
    EXPECT_EQ(m.bp.cc_blob_address, blob_at);
    EXPECT_EQ(snp_cpuid_max_std_leaf, 0x10u);
    EXPECT_EQ(snp_cpuid_max_ext_leaf, 0x80000021u);
    EXPECT_EQ(snp_cpuid_max_hyp_leaf, 0u);
    EXPECT_EQ(svsm_vmpl, 0) << "at VMPL 0 the secrets page is never read";
    EXPECT_EQ(snp_cpuid_copy.count, 2u);
}

// A count of 64 is the largest taken; Count65 in the failure table shows the next value refused.
// start() added two entries, so the other 62 are zero and still have to be copied.
TEST_F(SevStartup, BoundaryBlobsAreAccepted)
{
    EXPECT_EQ(start([](machine &m) {
                  m.blob.cpuid_phys = cpuid_at, m.blob.cpuid_len = 4096;
                  m.table.count = 64;
              }),
              "");
    EXPECT_EQ(snp_cpuid_copy.count, 64u);
    // The whole table travels, whatever the count said.
    EXPECT_EQ(std::memcmp(&snp_cpuid_copy, &m.table, sizeof m.table), 0);
}

TEST_F(SevStartup, BelowVmpl0TakesTheSvsmAndMarksTheTable)
{
    EXPECT_EQ(start([](machine &m) {
                  hv.at_vmpl0 = false;
                  // Bits 0 and 5 are both needed here: in the failure table 0x20 alone ends with 0
                  // 2, and 1 alone below VMPL 0 ends with 1 3.
                  hv.features = 0x21;
                  m.secrets(2);
                  m.add_entry(0x8000001f, 0, 0x2);
                  m.add_entry(0x8000001f, 5, 0x3);
              }),
              "");
    EXPECT_EQ(svsm_vmpl, 2);
    EXPECT_EQ(svsm_calling_area_phys, m.calling_area_phys());
    EXPECT_EQ(svsm_calling_area, m.calling_area_phys());
    // start() filled entries 0 and 1, so the two added here are 2 and 3. Both get bit 28 whatever
    // their subleaf: 0x2 becomes 0x10000002.
    EXPECT_EQ(snp_cpuid_copy.fn[2].eax, 0x2u | 1u << 28);
    EXPECT_EQ(snp_cpuid_copy.fn[3].eax, 0x3u | 1u << 28);
}

// start() has already put 0x10 in leaf 0. The added entry has subleaf 1 and still replaces it, so
// the scan goes by the leaf number and the last match counts.
TEST_F(SevStartup, LaterLeafEntriesOverrideEarlierOnes)
{
    EXPECT_EQ(start([](machine &m) { m.add_entry(0, 1, 0x1f); }), "");
    EXPECT_EQ(snp_cpuid_max_std_leaf, 0x1fu);
}

// One version range offered by the hypervisor and the version the guest should settle on. The
// agreed field is compared when outcome is empty, so failing rows carry 0.
struct version_case {
    u16 lowest, highest;
    bool snp;
    std::string outcome;
    u16 agreed;
};

class SevVersions : public ::testing::TestWithParam<version_case> {};

TEST_P(SevVersions, Negotiation)
{
    const version_case &c = GetParam();
    machine m;
    m.boot(c.snp ? status_snp_guest : status_sev | status_es);
    hv.version_min = c.lowest;
    hv.version_max = c.highest;
    EXPECT_EQ(sim::run([&] { detect_and_enable_sev(&m.bp); }), c.outcome);
    if (c.outcome.empty())
        EXPECT_EQ(ghcb_protocol_version, c.agreed);
}

// The guest takes the highest common version up to 2: a range of 1 to 5 gives 2, and 3 to 5 has
// none in common. An SNP guest needs version 2, so 1 to 1 fails for it with a different reason.
INSTANTIATE_TEST_SUITE_P(Cases, SevVersions,
                         ::testing::Values(version_case{1, 1, false, "", 1}, version_case{1, 5, false, "", 2},
                                           version_case{2, 2, false, "", 2}, version_case{3, 5, false, "terminate 0 1", 0},
                                           version_case{1, 1, true, "terminate 0 2", 0},
                                           version_case{1, 2, true, "", 2}));

TEST(SevDetect, NotAnSevGuest)
{
    machine m;
    // The third case sets the ES and SNP bits but not the SEV bit, showing that the others count
    // for nothing without it.
    struct {
        bool leaf;
        u64 status;
    } cases[] = {{false, 0}, {true, 0}, {true, status_es | status_snp}};
    for (auto c : cases) {
        m.boot(c.status, c.leaf);
        // A stale address proves that the field is overwritten with 0 when no blob is found.
        m.bp.cc_blob_address = 0x1234;
        EXPECT_EQ(sim::run([&] { detect_and_enable_sev(&m.bp); }), "");
        EXPECT_EQ(encryption_mask, 0u);
        EXPECT_EQ(m.bp.cc_blob_address, 0u);
        EXPECT_TRUE(hv.log.empty()) << "no hypervisor exchange outside an SEV-ES guest";
        EXPECT_EQ(sev_verify_cbit(0x5000), 0x5000u);
    }
}

// With the ES bit clear there is no GHCB protocol to negotiate, so the mask is set without a
// single logged exit.
TEST(SevDetect, PlainSevNeedsNoHypervisor)
{
    machine m;
    m.boot(status_sev);
    EXPECT_EQ(sim::run([&] { detect_and_enable_sev(&m.bp); }), "");
    EXPECT_EQ(encryption_mask, 1ull << cbit);
    EXPECT_TRUE(hv.log.empty());
}

TEST(SevDetect, BlobButTheSevLeafGoneByTheTimeItIsRecorded)
{
    machine m;
    m.boot(status_snp_guest);
    m.add_entry(0, 0, 0x10);
    m.hand_over_blob();
    // The second look at the highest extended leaf (after the blob was taken) finds it lower.
    unsigned asked = 0;
    // The hook counts queries of leaf 0x80000000 and on the second lowers the answer to
    // 0x8000001e, just below the SEV leaf.
    cpu_ops_fake::on_cpuid([&](u32 leaf, u32) {
        if (leaf == 0x80000000 && ++asked == 2)
            cpu_ops_fake::prime_cpuid(0x80000000, 0, {0x8000001e, 0, 0, 0});
    });
    EXPECT_EQ(sim::run([&] { detect_and_enable_sev(&m.bp); }), "SEV-SNP support indicated by CC blob, but not CPUID.");
    // The address was stored before the later check stopped the guest.
    EXPECT_EQ(m.bp.cc_blob_address, blob_at);
}

TEST(SevDetect, BlobOnANonSevGuestIsRecordedOnly)
{
    machine m;
    m.boot(0);
    m.add_entry(0, 0, 0x10);
    m.hand_over_blob();
    EXPECT_EQ(sim::run([&] { detect_and_enable_sev(&m.bp); }), "");
    EXPECT_EQ(m.bp.cc_blob_address, blob_at);
    EXPECT_EQ(encryption_mask, 0u);
    EXPECT_TRUE(hv.log.empty()) << "RMPADJUST only in an SNP guest";
}

// Without a boot block there is nowhere to find a blob or store its address, but the mask and the
// version must still be set.
TEST(SevDetect, NullBlockStillDetects)
{
    machine m;
    m.boot(status_sev | status_es);
    EXPECT_EQ(sim::run([&] { detect_and_enable_sev(nullptr); }), "");
    EXPECT_EQ(encryption_mask, 1ull << cbit);
    EXPECT_EQ(ghcb_protocol_version, 2);
}

TEST(SevDetect, ZeroSetupDataAddressEndsTheSearch)
{
    machine m;
    m.boot(status_snp_guest);
    m.add_entry(0, 0, 0x10);
    m.hand_over_blob();
    // First record: type 7 with address 0; the second names the real blob and is never looked at.
    cc_setup_data first{}, second{};
    first.header = {setup_data_at + 0x100, SD_TYPE_CC_INFO, 4};
    second.header = {0, SD_TYPE_CC_INFO, 4};
    second.cc_blob_address = blob_at;
    // This replaces the record hand_over_blob() wrote and links it to the second one. The zero
    // address counts as no blob, which by itself does not stop an SNP guest.
    fake::mem.put(setup_data_at, first);
    fake::mem.put(setup_data_at + 0x100, second);
    EXPECT_EQ(sim::run([&] { detect_and_enable_sev(&m.bp); }), "");
    EXPECT_EQ(m.bp.cc_blob_address, 0u);
    EXPECT_EQ(snp_cpuid_copy.count, 0u);
}

TEST(SevDetect, EfiTableWinsOverSetupData)
{
    machine m;
    m.boot(status_snp_guest);
    m.add_entry(0, 0, 0x10);
    m.hand_over_blob();
    // A second blob, published by the firmware; its table has a different highest leaf.
    constexpr u64 efi_blob = 0x50000, efi_table = 0x52000, systab = 0x60000, config = 0x61000;
    fake::mem.add_ram(efi_blob, 0x4000);
    fake::mem.add_ram(systab, 0x2000);
    snp_cpuid_table t{};
    t.count = 1;
    // Entry 0 keeps input leaf 0 and reports 0x16, where the table from setup_data reports 0x10,
    // so the value tells which blob was used.
    t.fn[0].eax = 0x16;
    fake::mem.put(efi_table, t);
    cc_blob_sev_info b{};
    b.magic = 0x45444d41;
    b.cpuid_phys = efi_table;
    b.cpuid_len = 4096;
    fake::mem.put(efi_blob, b);
    std::memcpy(&m.bp.efi_info.efi_loader_signature, "EL64", 4);
    m.bp.efi_info.efi_systab = systab;
    // There are two configuration entries of 24 bytes, a 16-byte GUID and an 8-byte pointer. The
    // matching one comes second, at config + 24, so the search must step past the first.
    fake::mem.put<u32>(systab + 0x68, 2);
    fake::mem.put<u64>(systab + 0x70, config);
    const u8 other_guid[16] = {1};
    const u8 cc_guid[16] = {0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
                            0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42};
    fake::mem.put_bytes(config, other_guid, 16);
    fake::mem.put<u64>(config + 16, 0x999000);
    fake::mem.put_bytes(config + 24, cc_guid, 16);
    fake::mem.put<u64>(config + 40, efi_blob);
    EXPECT_EQ(sim::run([&] { detect_and_enable_sev(&m.bp); }), "");
    EXPECT_EQ(m.bp.cc_blob_address, efi_blob);
    EXPECT_EQ(snp_cpuid_max_std_leaf, 0x16u);
}

// The bits in the first list must come back as unhandled, those in the second are accepted. With
// the SNP bit clear the result is 0 even though 0xfff8 sets bits 3 to 15.
TEST(SevStatus, UnhandledFeatureBits)
{
    for (unsigned bit : {3u, 4u, 5u, 6u, 10u, 11u, 40u})
        EXPECT_EQ(snp_unhandled_feature_bits(status_snp_guest | 1ull << bit), 1ull << bit) << bit;
    for (unsigned bit : {7u, 8u, 9u, 14u, 17u, 23u})
        EXPECT_EQ(snp_unhandled_feature_bits(status_snp_guest | 1ull << bit), 0u) << bit;
    EXPECT_EQ(snp_unhandled_feature_bits(status_sev | status_es | 0xfff8ull), 0u);
}

TEST(SevStatus, ReadOnlyWithTheSevLeaf)
{
    machine m;
    m.boot(status_snp_guest, false);
    // The simulated MSR does hold the SNP status here, so the 0 comes from the missing leaf.
    EXPECT_EQ(read_sev_status(), 0u);
    m.boot(status_snp_guest | 1ull << 3);
    EXPECT_EQ(read_sev_status(), status_snp_guest | 1ull << 3);
}

TEST(SnpDetect, FindsTheCallingAreaOnceAndRemembers)
{
    machine m;
    // Bit 28 in the SEV leaf's EAX makes the guest take the calling area from the MSR; no blob or
    // secrets page is staged.
    m.boot(status_snp_guest, true, 1u << 28);
    hv.svsm_caa_msr = 0x7000;
    EXPECT_TRUE(detect_snp_guest());
    EXPECT_EQ(svsm_vmpl, 0xff);
    EXPECT_EQ(svsm_calling_area_phys, 0x7000u);
    cpu_ops_fake::reset(); // a second call must not touch the processor
    // A fresh detection would now say no, so a true result has to be the remembered one.
    hv.sev_status = 0;
    EXPECT_TRUE(detect_snp_guest());
    EXPECT_TRUE(cpu_ops_fake::cpuid_calls().empty());
}

TEST(SnpDetect, NotSnp)
{
    machine m;
    // Bit 28 is set here too, but without the SNP status bit no calling area is taken.
    m.boot(status_sev | status_es, true, 1u << 28);
    EXPECT_FALSE(detect_snp_guest());
    EXPECT_EQ(snp_guest_detected, 0);
    EXPECT_EQ(svsm_vmpl, 0);
}

TEST(SevVerifyCbit, ReadsBackThroughTheNewTables)
{
    machine m;
    m.boot(status_sev);
    // detect_and_enable_sev() does not run here, so the mask and status it would leave are set by
    // hand.
    encryption_mask = 1ull << cbit;
    sev_status_copy = status_sev;
    fake::processor.cr4 = 0x6a0;
    // Two failed draws come before the value, so the guest has to retry until RDRAND succeeds.
    hv.rdrand_failures = 2;
    hv.rdrand_values = {0x0123456789abcdefull};
    fake::processor.cr3 = 0x9000;
    EXPECT_EQ(sim::run([&] { EXPECT_EQ(sev_verify_cbit(0x5000), 0x5000u); }), "");
    EXPECT_EQ(cbit_check_value, 0x0123456789abcdefull);
    EXPECT_EQ(fake::processor.cr3_writes, (std::vector<u64>{0x5000, 0x9000}));
    // Bit 7 of CR4 enables global pages: 0x6a0 without 0x80 is 0x620. Global translations survive
    // a CR3 load, so with them on the read-back could go through the old tables.
    EXPECT_EQ(fake::processor.cr4_writes, (std::vector<u64>{0x620, 0x6a0})) << "global pages off for the check";
}

} // namespace
