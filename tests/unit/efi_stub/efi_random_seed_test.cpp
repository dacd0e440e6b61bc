// The seed table: the random-number protocol per algorithm, the "RandomSeed" variable (used only
// when it could be deleted), a boot loader's table of up to 512 bytes, and every buffer that held
// seed bytes zeroed before it goes back to the firmware.
#include "test_support.h"

#include "efi_random.h"
#include "fake_uefi/fake_variables.h"

#include <kavon/efi/kavon_tables.h>

#include <algorithm>
#include <map>

using namespace efi_test;
using fake_uefi::Args;
using fake_uefi::Service;
using fake_uefi::Variables;

namespace {

// The bytes count up from first and wrap at 256: bytes_of(0xa0, 32) is 0xa0 to 0xbf, and a run of
// 600 passes through zero more than once. Different start values let a test tell which source a
// byte in the table came from.
std::vector<u8> bytes_of(u8 first, size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = u8(first + i);
    return v;
}

constexpr u32 kSeedAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const char kNoSeed[] = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// The console is compared as a whole string, and this message carries no line end while kNoSeed
// does. Where both are expected, kNoSeed comes first.
const char kRetain[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// The fixture pairs the fake firmware with a variable store and records what the stub asked the
// protocol for and what its freed buffers still held. Tests that loop over cases replace fw, and
// must then rebuild whatever was attached to the old one.
class EfiSeedTest : public StubTest {
protected:
    void SetUp() override
    {
        StubTest::SetUp();
        vars = std::make_unique<Variables>(*fw);
        // The hook runs before the block is released, so its contents can still be read. It counts
        // nonzero bytes over the whole block, a table's size field included, and adds up over all
        // frees.
        fw->before_free_pool = [this](u64 address, u64 size) {
            const u8 *p = fw->at<u8>(address);
            freed_nonzero += size_t(std::count_if(p, p + size, [](u8 b) { return b != 0; }));
        };
    }
    // A random-number protocol that answers per algorithm (null: the default) and fills the
    // buffer with 0xa0, 0xa1, ... on success.
    void add_rng(efi_status_t raw, efi_status_t default_algorithm = EFI_SUCCESS)
    {
        u64 proto = fw->make_protocol(
            {{"GetInfo", [](Args &) -> efi_status_t {
                  ADD_FAILURE() << "GetInfo is not asked";
                  return EFI_UNSUPPORTED;
              }},
             {"GetRNG", [=, this](Args &a) {
                  a.word(); // This
                  // Each word() takes the next argument of the call, and the declarators are
                  // evaluated left to right, so their order here has to stay that of GetRNG's
                  // parameters.
                  u64 algorithm = a.word(), length = a.word(), buffer = a.word();
                  // A null algorithm pointer means the default algorithm, so it is tested before
                  // the GUID is read through it.
                  bool is_raw = algorithm && fake_uefi::same_guid(fw->read_guid(algorithm), EFI_RNG_ALGORITHM_RAW);
                  EXPECT_TRUE(!algorithm || is_raw) << "only the raw and the default algorithm";
                  asked.push_back({is_raw ? "raw" : "default", length});
                  efi_status_t answer = is_raw ? raw : default_algorithm;
                  // The buffer is written only on success. After a failing answer it holds nothing
                  // from the protocol, so any 0xa0 run in a table proves a successful call.
                  if (answer == EFI_SUCCESS && fw->check_address(buffer, length, "RNG buffer")) {
                      auto want = bytes_of(0xa0, size_t(length));
                      memcpy(fw->at<void>(buffer), want.data(), want.size());
                  }
                  return answer;
              }}});
        fw->install_protocol(fw->new_handle(), EFI_RNG_PROTOCOL_GUID, proto);
    }
    // A table a boot loader left, in firmware pool.
    u64 add_previous(size_t size, u8 first)
    {
        // The layout is a 32-bit size followed by that many bytes, and the size does not count
        // itself: a 16-byte seed takes a 20-byte block.
        u64 t = fw->add_pool(4 + size, EfiACPIReclaimMemory);
        u32 s = u32(size);
        memcpy(fw->at<void>(t), &s, 4);
        auto b = bytes_of(first, size);
        memcpy(fw->at<u8>(t) + 4, b.data(), size);
        fw->add_config_table(KAVON_SEED_TABLE_GUID, t);
        return t;
    }
    void install() { run([] { efi_seed_table_install(); }); }
    // The installed table's bits, or nothing.
    std::vector<u8> table_bits() const
    {
        u64 t = fw->config_table(KAVON_SEED_TABLE_GUID);
        // An empty vector stands for a missing table as well as for one of size 0; tests that care
        // about the difference look at config_table() themselves.
        if (!t)
            return {};
        u32 size;
        memcpy(&size, fw->at<void>(t), 4);
        const u8 *p = fw->at<u8>(t) + 4;
        return std::vector<u8>(p, p + size);
    }
    // Only the exact start address of a block matches. A null result means that no block starts
    // there any more, which is how the tests see that a table was freed.
    const fake_uefi::PoolBlock *pool_block(u64 address) const
    {
        for (auto &b : fw->pool())
            if (b.address == address)
                return &b;
        return nullptr;
    }

    // Built on *fw, so a test that replaces the firmware has to make a new store as well before it
    // puts variables.
    std::unique_ptr<Variables> vars;
    // One entry per GetRNG call, in call order: the algorithm and the length asked for.
    std::vector<std::pair<std::string, u64>> asked;
    size_t freed_nonzero = 0;
};
EFI_BOTH_WIDTHS(EfiSeedTest);

TEST_P(EfiSeedTest, NoSourceTouchesNothingEvenWithAPreviousTable)
{
    u64 previous = add_previous(16, 1);
    install();
    EXPECT_EQ(fw->config_table(KAVON_SEED_TABLE_GUID), previous);
    EXPECT_EQ(fw->pool().size(), 1u) << "only the previous table";
    // The block from add_previous is in the pool list but was not made through the service, so a
    // count of 0 means the stub itself allocated nothing.
    EXPECT_EQ(fw->calls(Service::AllocatePool), 0u);
    EXPECT_EQ(fw->con_out_ascii(), "");
}

TEST_P(EfiSeedTest, ProtocolAnswersPerAlgorithm)
{
    struct Case {
        const char *what;
        efi_status_t raw;
        std::vector<std::pair<std::string, u64>> asked;
        size_t size; // 0: no table
    };
    // Only "unsupported" for the raw algorithm leads to a second call with the default one. Any
    // other error ends the protocol's part after a single call, and with no variable present there
    // is then no table at all.
    const Case cases[] = {
        {"raw answers", EFI_SUCCESS, {{"raw", 32}}, 32},
        {"raw unsupported: the default", EFI_UNSUPPORTED, {{"raw", 32}, {"default", 32}}, 32},
        {"raw fails otherwise: no protocol bytes", EFI_DEVICE_ERROR, {{"raw", 32}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        vars = std::make_unique<Variables>(*fw);
        // The recorded calls belong to the fixture and not to the firmware, so they would carry
        // over from the case before.
        asked.clear();
        add_rng(c.raw);
        install();
        EXPECT_EQ(asked, c.asked);
        if (c.size) {
            EXPECT_EQ(table_bits(), bytes_of(0xa0, 32));
            auto *block = pool_block(fw->config_table(KAVON_SEED_TABLE_GUID));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block->type, u32(EfiACPIReclaimMemory));
            // 4 bytes of size field and 32 seed bytes.
            EXPECT_EQ(block->size, 36u);
            EXPECT_EQ(fw->con_out_ascii(), "");
        } else {
            EXPECT_EQ(fw->config_table(KAVON_SEED_TABLE_GUID), 0u);
            EXPECT_TRUE(fw->pool().empty());
            EXPECT_EQ(fw->con_out_ascii(), kNoSeed);
        }
    }
}

TEST_P(EfiSeedTest, VariableFollowsTheProtocolBytesAndIsDeleted)
{
    add_rng(EFI_SUCCESS);
    vars->put(u"RandomSeed", KAVON_SEED_TABLE_GUID, bytes_of(0x10, 64), kSeedAttributes);
    install();
    // The order matters as well as the content: 32 protocol bytes first, then the 64 of the
    // variable, 96 in all.
    auto want = bytes_of(0xa0, 32);
    auto var = bytes_of(0x10, 64);
    want.insert(want.end(), var.begin(), var.end());
    EXPECT_EQ(table_bits(), want);
    EXPECT_FALSE(vars->get(u"RandomSeed", KAVON_SEED_TABLE_GUID)) << "deleted";
    EXPECT_EQ(fw->con_out_ascii(), "");
}

TEST_P(EfiSeedTest, AVariableThatCannotBeDeletedIsNeverUsed)
{
    add_rng(EFI_SUCCESS);
    vars->put(u"RandomSeed", KAVON_SEED_TABLE_GUID, bytes_of(0x10, 64), kSeedAttributes);
    // Deleting a UEFI variable is a SetVariable call with size 0, so failing the set makes the
    // deletion fail while the variable stays readable.
    vars->fail_set(u"RandomSeed", EFI_DEVICE_ERROR);
    install();
    EXPECT_EQ(table_bits(), bytes_of(0xa0, 32));
    u64 t = fw->config_table(KAVON_SEED_TABLE_GUID);
    ASSERT_NE(t, 0u);
    // The table claims 32 bytes, but its block also has the room taken for the variable's 64. That
    // room starts after the size field and the protocol bytes, at offset 36, and must not keep the
    // seed that was read into it.
    const u8 *reserved = fw->at<u8>(t) + 4 + 32;
    EXPECT_EQ(std::vector<u8>(reserved, reserved + 64), std::vector<u8>(64, 0))
        << "the bytes read for the variable are cleared";
}

TEST_P(EfiSeedTest, VariableAloneWithoutAProtocol)
{
    vars->put(u"RandomSeed", KAVON_SEED_TABLE_GUID, bytes_of(0x10, 8), kSeedAttributes);
    install();
    EXPECT_EQ(table_bits(), bytes_of(0x10, 8));
}

TEST_P(EfiSeedTest, PreviousTableOf100BytesIsMergedZeroedAndFreed)
{
    add_rng(EFI_SUCCESS);
    u64 previous = add_previous(100, 0x40);
    install();
    // The older seed goes behind the new one, giving 32 + 100 = 132 bytes.
    auto want = bytes_of(0xa0, 32);
    auto prev = bytes_of(0x40, 100);
    want.insert(want.end(), prev.begin(), prev.end());
    EXPECT_EQ(table_bits(), want);
    EXPECT_NE(fw->config_table(KAVON_SEED_TABLE_GUID), previous) << "the new table takes its place";
    EXPECT_EQ(pool_block(previous), nullptr) << "freed";
    // 100 is stored as 0x64, 0, 0, 0, which is one nonzero byte. The seed bytes run from 0x40 to
    // 0xa3 without a zero, so had they not been cleared the count would be 101.
    EXPECT_EQ(freed_nonzero, 1u) << "only its size field (100) was left when it was freed";
}

TEST_P(EfiSeedTest, PreviousTableOf600BytesIsNeitherMergedNorFreed)
{
    add_rng(EFI_SUCCESS);
    // Over the 512-byte limit, so the table is left out as a whole and not cut to fit.
    u64 previous = add_previous(600, 0x40);
    install();
    EXPECT_EQ(table_bits(), bytes_of(0xa0, 32));
    EXPECT_NE(pool_block(previous), nullptr);
    EXPECT_EQ(fw->at<u8>(previous)[4], 0x40) << "its bytes stay";
}

TEST_P(EfiSeedTest, FailuresLeaveNothingHalfDoneAndNoSeedBytesBehind)
{
    struct Case {
        const char *what;
        Service service;
        efi_status_t raw;
        std::string console;
    };
    const Case cases[] = {
        {"protocol fails", Service::Count, EFI_DEVICE_ERROR, std::string(kNoSeed) + kRetain},
        {"no pool", Service::AllocatePool, EFI_SUCCESS,
         std::string("EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n") + kRetain},
        {"installation fails", Service::InstallConfigurationTable, EFI_SUCCESS, std::string(kNoSeed) + kRetain},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        vars = std::make_unique<Variables>(*fw);
        freed_nonzero = 0;
        // The hook from SetUp went away with the firmware it was set on, so each case installs it
        // again; otherwise the count would stay 0 whatever was freed.
        fw->before_free_pool = [this](u64 address, u64 size) {
            const u8 *p = fw->at<u8>(address);
            freed_nonzero += size_t(std::count_if(p, p + size, [](u8 b) { return b != 0; }));
        };
        add_rng(c.raw);
        vars->put(u"RandomSeed", KAVON_SEED_TABLE_GUID, bytes_of(0x10, 16), kSeedAttributes);
        // The protocol's failure alone would still leave the variable as a source. Both have to
        // fail for the stub to end up without a seed.
        if (c.raw == EFI_DEVICE_ERROR)
            vars->fail_get(u"RandomSeed", EFI_DEVICE_ERROR);
        u64 previous = add_previous(16, 0x40);
        // Service::Count names no service and serves as "nothing fails" in the table.
        if (c.service != Service::Count)
            fw->fail(c.service, EFI_OUT_OF_RESOURCES);
        install();
        EXPECT_EQ(fw->config_table(KAVON_SEED_TABLE_GUID), previous) << "the previous table stays";
        EXPECT_EQ(fw->pool().size(), 1u) << "nothing of the stub's stays allocated";
        // Unlike the merged table above, 0 here means that the size field was cleared too, so the
        // whole block was zero when it was freed.
        EXPECT_EQ(freed_nonzero, 0u) << "what was freed held no seed bytes";
        EXPECT_EQ(fw->con_out_ascii(), c.console);
    }
}

} // namespace
