// The Apple firmware step and the SMBIOS lookups against fake device-properties, set-OS and
// SMBIOS protocols.
#include "devices_support.h"

#include "efi_console.h"
#include "efi_devices.h"
#include "efi_later.h"

#include <kavon/efi/uefi_devices.h>
#include <kavon/setup_data.h>

#include <cstring>

namespace efi_test {
namespace {

using fake_uefi::Args;

// A type-1 record: the formatted area (product name string number at offset 5), then strings.
std::vector<u8> system_record(u8 product_string, const std::vector<std::string> &strings)
{
    // The header is type 1, length 8 and handle 0x0001 with its low byte first. The four string
    // numbers after it are the manufacturer, product name, version and serial number.
    std::vector<u8> r = {1, 8, 0x01, 0x00, 1, product_string, 3, 4};
    for (const std::string &s : strings) {
        r.insert(r.end(), s.begin(), s.end());
        r.push_back(0);
    }
    // A record ends with two zero bytes. After a string, its own terminator is the first of them;
    // with no strings, both have to be added.
    if (strings.empty())
        r.push_back(0);
    r.push_back(0);
    return r;
}

class AppleTest : public DeviceTest {
protected:
    void SetUp() override
    {
        // This has to come first, as fw is used right after it. Tests that replace fw must set the
        // vendor again themselves.
        DeviceTest::SetUp();
        fw->set_vendor(u"Apple");
    }
    // Device properties: get-all answers from blobs in turn (each call takes the next, the last
    // stays), or with fail_status once the buffer is big enough.
    void add_properties(u64 version, std::vector<std::vector<u8>> blobs, efi_status_t fail_status = EFI_SUCCESS)
    {
        // Kept in a member because the handler reads them on later calls, and so that a test can
        // still change them after the protocol is installed.
        blobs_ = std::move(blobs);
        std::vector<u8> data; // the version field is the first slot
        auto get_all = [this, fail_status](Args &a) {
            EXPECT_EQ(a.word(), props_);
            // Each word() takes the next argument, so these reads must stay in the order of the
            // function's parameters.
            u64 buffer = a.word(), size_ptr = a.word();
            calls.push_back("get_all");
            // With two blobs the calls see 0, 1, 1 and so on. The list must not be empty, or
            // size() - 1 would wrap.
            const std::vector<u8> &blob = blobs_[std::min(get_all_calls_++, blobs_.size() - 1)];
            // The size field goes both ways: the caller's capacity has to be read before the
            // blob's size replaces it.
            u32 have = *fw->at<u32>(size_ptr);
            *fw->at<u32>(size_ptr) = u32(blob.size());
            if (!buffer || have < blob.size())
                return EFI_BUFFER_TOO_SMALL;
            // Checked only after the size, so the failure hits the copy, when the stub already
            // holds a block that it must free.
            if (fail_status != EFI_SUCCESS)
                return fail_status;
            memcpy(fw->at<void>(buffer), blob.data(), blob.size());
            return EFI_SUCCESS;
        };
        // The first slot holds a number and not a function. It gets a handler only to take its
        // place in the layout, and write_uintn then puts the version over it.
        props_ = fw->make_protocol({{"version", unexpected("version")},
                                    {"get", unexpected("get")},
                                    {"set", unexpected("set")},
                                    {"del", unexpected("del")},
                                    {"get_all", get_all}});
        fw->write_uintn(props_, version);
        fw->install_protocol(fw->new_handle(), APPLE_PROPERTIES_PROTOCOL_GUID, props_);
    }
    void add_smbios(const std::vector<u8> &record)
    {
        u64 rec = fw->put_bytes(record.data(), record.size());
        u64 smbios = fw->make_protocol(
            {{"Add", unexpected("Add")},
             {"UpdateString", unexpected("UpdateString")},
             {"Remove", unexpected("Remove")},
             {"GetNext", [this, rec](Args &a) {
                  a.word();
                  u64 handle = a.word(), type = a.word(), out = a.word(), producer = a.word();
                  // 0xfffe asks for the first record, and the type pointed to limits the search to
                  // type 1. A null producer handle means that the caller doesn't want it.
                  EXPECT_EQ(*fw->at<u16>(handle), 0xfffe);
                  EXPECT_EQ(*fw->at<u8>(type), 1);
                  EXPECT_EQ(producer, 0u);
                  calls.push_back("smbios");
                  fw->write_uintn(out, rec);
                  *fw->at<u16>(handle) = 0x0100;
                  return EFI_SUCCESS;
              }}},
            {3, 2});
        fw->install_protocol(fw->new_handle(), EFI_SMBIOS_PROTOCOL_GUID, smbios);
    }
    // The set-OS protocol in its only (64-bit) layout; each function records its text.
    void add_set_os(u64 version, efi_status_t status = EFI_SUCCESS)
    {
        auto *p = static_cast<apple_set_os_protocol *>(fw->alloc_low(sizeof(apple_set_os_protocol)));
        p->version = version;
        auto record = [this, status](const char *what) {
            return [this, status, what](Args &a) {
                // The text is the first argument; unlike get_all, these functions get no pointer
                // to the protocol before it. The call is recorded whatever status follows.
                calls.push_back(std::string(what) + ":" + fw->at<const char>(a.word()));
                return status;
            };
        };
        p->set_os_version = fw->make_function("set_os_version", record("version"));
        p->set_os_vendor = fw->make_function("set_os_vendor", record("vendor"));
        fw->install_protocol(fw->new_handle(), APPLE_SET_OS_PROTOCOL_GUID, fw->low_address(p));
    }
    void quirks() { run([&] { efi_apple_quirks(&bp); }); }
    // The first record of the chain, or null if there is none. Only where the test put no loader
    // record first is it the one the stub made.
    const setup_data *record() const
    {
        return bp.hdr.setup_data ? fw->at<setup_data>(bp.hdr.setup_data) : nullptr;
    }

    u64 props_ = 0;
    std::vector<std::vector<u8>> blobs_;
    // Tests that run several cases in one fixture set this back, so that each starts with the
    // first blob.
    size_t get_all_calls_ = 0;
};

TEST_P(AppleTest, OnlyTheExactVendorCounts)
{
    // One name is longer, one shorter, one differs in case and one is another vendor, so neither a
    // prefix nor a loose comparison would pass.
    const std::u16string others[] = {u"Apple Inc.", u"Appl", u"apple", u"EDK II"};
    for (const std::u16string &vendor : others) {
        // A new firmware per vendor starts the call counter at zero and has no protocol from the
        // round before. The zero below shows that nothing is even looked up.
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        fw->set_vendor(vendor);
        add_properties(APPLE_PROPERTIES_VERSION, {{1, 2, 3}});
        quirks();
        EXPECT_EQ(fw->calls(fake_uefi::Service::LocateProtocol), 0u);
        EXPECT_EQ(bp.hdr.setup_data, 0u);
    }
}

TEST_P(AppleTest, PropertiesBecomeARecordAtTheChainsEnd)
{
    // The boot loader has left a record of its own. It must stay at the head, with the new one
    // linked behind it.
    auto *loader = static_cast<setup_data *>(fw->alloc_low(sizeof(setup_data)));
    loader->type = 42;
    bp.hdr.setup_data = fw->low_address(loader);
    std::vector<u8> blob = {0xde, 0xad, 0xbe, 0xef, 0x01};
    add_properties(APPLE_PROPERTIES_VERSION, {blob});
    quirks();
    ASSERT_NE(loader->next, 0u);
    const auto *r = fw->at<setup_data>(loader->next);
    EXPECT_EQ(r->type, SD_TYPE_APPLE_PROPS);
    EXPECT_EQ(r->len, blob.size());
    EXPECT_EQ(r->next, 0u);
    EXPECT_EQ(std::vector<u8>(reinterpret_cast<const u8 *>(r + 1), reinterpret_cast<const u8 *>(r + 1) + blob.size()),
              blob);
    ASSERT_EQ(fw->pool().size(), 1u);
    // The block is the 16-byte setup_data header and the blob right after it: 5 + 16 = 21 bytes.
    EXPECT_EQ(fw->pool()[0].size, blob.size() + 16);
    EXPECT_EQ(console(), "");
}

TEST_P(AppleTest, ABlobThatGrowsIsFetchedAgain)
{
    std::vector<u8> small(8, 0x11), grown(40, 0x22);
    // The size query sees 8 bytes and a block is allocated for them. The copy then finds 40 and is
    // refused, so a second block is allocated and the third call fills it. That makes two
    // allocations, and one block left shows that the first was freed.
    add_properties(APPLE_PROPERTIES_VERSION, {small, grown}); // grows between query and copy
    quirks();
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(record()->len, 40u);
    EXPECT_EQ(reinterpret_cast<const u8 *>(record() + 1)[39], 0x22);
    EXPECT_EQ(fw->calls(fake_uefi::Service::AllocatePool), 2u);
    EXPECT_EQ(fw->pool().size(), 1u);
}

TEST_P(AppleTest, TheBlockSizeDoesNotWrapAt4GiB)
{
    add_properties(APPLE_PROPERTIES_VERSION, {std::vector<u8>(16)});
    // The firmware claims a blob of nearly 4 GiB; the block asked for is 16 bytes more, not less.
    blobs_[0].resize(0xfffffff8u);
    std::vector<u64> asked;
    fw->set_boot_service(FAKE_UEFI_BS_SLOT(allocate_pool), "AllocatePool", [&](Args &a) {
        // The first argument, the memory type, is skipped to reach the size. Each request is
        // refused, so no copy follows.
        a.word();
        asked.push_back(a.word());
        return EFI_OUT_OF_RESOURCES;
    });
    quirks();
    // 32-bit firmware's UINTN cannot carry that size: nothing is asked for.
    EXPECT_EQ(asked, is32() ? std::vector<u64>{} : std::vector<u64>{0x100000008ull});
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for 'properties'\n");
    EXPECT_EQ(bp.hdr.setup_data, 0u);
}

TEST_P(AppleTest, PropertiesThatGiveNothing)
{
    struct Case {
        u64 version;
        std::vector<u8> blob;
        efi_status_t status;
        const char *message;
    };
    const Case cases[] = {
        {0x10001, {1, 2}, EFI_SUCCESS, "EFI stub: ERROR: Unsupported properties proto version\n"},
        {APPLE_PROPERTIES_VERSION, {}, EFI_SUCCESS, ""},
        // A failing copy appends nothing: the block's data would be uninitialised pool.
        {APPLE_PROPERTIES_VERSION, {1, 2, 3}, EFI_DEVICE_ERROR, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        // Console text, pool and protocols start afresh for each case, so the checks below see
        // this case alone. The empty pool also proves that the block of a failed copy was given
        // back.
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        fw->set_vendor(u"Apple");
        get_all_calls_ = 0;
        bp.hdr.setup_data = 0;
        add_properties(c.version, {c.blob}, c.status);
        quirks();
        EXPECT_EQ(bp.hdr.setup_data, 0u);
        EXPECT_EQ(fw->pool().size(), 0u);
        EXPECT_EQ(console(), c.message);
    }
}

TEST_P(AppleTest, TheAnnouncementByModelAndVersion)
{
    struct Case {
        std::vector<u8> record;
        u64 set_os_version;
        std::vector<std::string> want;
    };
    const std::vector<std::string> both = {"smbios", "vendor:Apple Inc.", "version:Mac OS X 10.9"};
    // Version 2 of the protocol gets vendor and version, version 1 the version only, and 0
    // neither. The model must match exactly, so a trailing blank rules it out. A string number of
    // 0 means no string, and 3 lies past the only string; neither names a model.
    const Case cases[] = {
        {system_record(2, {"Apple Inc.", "MacBookPro15,1", "1.0"}), 2, both},
        {system_record(1, {"MacBookPro16,4"}), 2, both},
        {system_record(1, {"MacBookPro11,3"}), 1, {"smbios", "version:Mac OS X 10.9"}},
        {system_record(1, {"MacBookPro11,3"}), 0, {"smbios"}},
        {system_record(1, {"MacBookPro15,2"}), 2, {"smbios"}},
        {system_record(1, {"MacBookPro15,1 "}), 2, {"smbios"}},
        {system_record(0, {"MacBookPro15,1"}), 2, {"smbios"}},
        {system_record(3, {"MacBookPro15,1"}), 2, {"smbios"}},
    };
    for (const Case &c : cases) {
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        fw->set_vendor(u"Apple");
        calls.clear();
        add_smbios(c.record);
        add_set_os(c.set_os_version);
        quirks();
        // On 32-bit firmware not even the SMBIOS lookup happens, as the set-OS protocol has only a
        // 64-bit layout.
        EXPECT_EQ(calls, is32() ? std::vector<std::string>{} : c.want) << c.record[5];
    }
}

TEST_P(AppleTest, TheAnnouncementIsTriedAfterRefusedPropertiesAndReportsFailures)
{
    add_properties(0x10001, {{1}});
    add_smbios(system_record(1, {"MacBookPro14,3"}));
    add_set_os(2, EFI_DEVICE_ERROR);
    quirks();
    if (is32()) {
        EXPECT_EQ(console(), "EFI stub: ERROR: Unsupported properties proto version\n");
        EXPECT_TRUE(calls.empty());
        return;
    }
    // No "get_all" is in the list, since the refused version ends the properties step before any
    // call. A failing vendor call doesn't keep the version call from being made.
    EXPECT_EQ(calls, (std::vector<std::string>{"smbios", "vendor:Apple Inc.", "version:Mac OS X 10.9"}));
    EXPECT_EQ(console(), "EFI stub: ERROR: Unsupported properties proto version\n"
                         "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\n"
                         "EFI stub: ERROR: Failed to set OS version via apple_set_os\n");
}

TEST_P(AppleTest, DebugShowsTheProductNameOnAnyFirmware)
{
    fw->set_vendor(u"EDK II");
    add_smbios(system_record(2, {"QEMU", "Standard PC"}));
    // High enough to let debug messages through. The name is then looked up and printed although
    // the vendor isn't Apple.
    efi_print_threshold = 10;
    quirks();
    EXPECT_EQ(console(), "EFI stub: DEBUG: SMBIOS product name: Standard PC\n");
}

// Runs on host memory without a firmware. The strings start at offset 8, the record's length byte,
// so number 3 skips "A" and "BB" with their zeros and lands on offset 13. Number 4 meets the empty
// string that ends the record and gives null.
TEST(SmbiosStrings, ByNumber)
{
    std::vector<u8> rec = system_record(1, {"A", "BB", "CCC"});
    std::vector<u8> bare = system_record(1, {});
    struct Case {
        const std::vector<u8> *record;
        u8 number;
        const char *want;
    };
    const Case cases[] = {{&rec, 1, "A"},     {&rec, 2, "BB"},      {&rec, 3, "CCC"}, {&rec, 4, nullptr},
                          {&rec, 0, nullptr}, {&bare, 1, nullptr}, {&bare, 0, nullptr}};
    for (const Case &c : cases) {
        u64 base = u64(uintptr_t(c.record->data()));
        const char *s = efi_smbios_record_string(base, &c.number);
        if (!c.want)
            EXPECT_EQ(s, nullptr) << int(c.number);
        else
            EXPECT_STREQ(s, c.want);
    }
    u8 one = 1;
    // A base of 0 stands for no record and gives null without being read.
    EXPECT_EQ(efi_smbios_record_string(0, &one), nullptr);
}

// The TEST_P cases above get their parameter, the firmware's width, from here and would not run
// without it.
EFI_BOTH_WIDTHS(AppleTest);

} // namespace
} // namespace efi_test
