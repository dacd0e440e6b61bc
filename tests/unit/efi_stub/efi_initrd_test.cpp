// The initial RAM disk: the LoadFile2 route, "initrd=" files joined from a volume, and every
// failure path freeing what it took.
#include "test_support.h"

#include "efi_initrd.h"
#include "efi_options.h"
#include "fake_uefi/fake_volume.h"

using namespace efi_test;
using fake_uefi::Args;
using fake_uefi::Service;
using fake_uefi::Volume;

namespace {

// Gives bytes that reveal misplaced data. Since i * 7 alone repeats every 256 bytes, the i >> 8
// term shifts each block by one: with seed 1, byte 0 is 1 and byte 256 is 2. Different seeds tell
// joined files apart.
std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = u8(seed + i * 7 + (i >> 8));
    return v;
}

// Sets up a boot device with a file volume, runs the loader through fetch and reads the result
// back through record. Tests that loop over cases call SetUp again, so that each case starts with
// fresh firmware, call counts and volume; files, providers and injected failures must therefore be
// added after that call.
class EfiInitrdTest : public StubTest {
protected:
    void SetUp() override
    {
        // Must come first, because the volume and the handles below are made on the firmware it
        // prepares.
        StubTest::SetUp();
        fw->add_backed_memory(2048); // 8 MiB the stub may write
        device = fw->new_handle();
        volume = std::make_unique<Volume>(*fw);
        fw->install_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, volume->protocol());
    }
    u64 image_with(const std::u16string &options)
    {
        return make_loaded_image(*fw, utf16_bytes(options), device);
    }
    efi_status_t fetch(u64 image, u64 soft = 0x7fffffff, u64 hard = ~u64(0))
    {
        // The old record is dropped and the status starts as an error, so a run that stops early
        // cannot be taken for a success or show the previous RAM disk.
        record = nullptr;
        efi_status_t status = EFI_LOAD_ERROR;
        run([&] { status = efi_fetch_initrd(image, soft, hard, &record); });
        return status;
    }
    std::vector<u8> ramdisk() const
    {
        if (!record)
            return {};
        // The record holds a firmware address, which has to be translated before the test can read
        // the bytes behind it.
        const u8 *p = fw->at<u8>(record->base);
        return std::vector<u8>(p, p + record->size);
    }
    // A LoadFile2 provider on the RAM-disk vendor media path.
    void provide(std::vector<u8> data, efi_status_t size_answer = EFI_BUFFER_TOO_SMALL,
                 efi_status_t load_answer = EFI_SUCCESS)
    {
        u64 h = fw->new_handle();
        fw->set_device_path(h, fake_uefi::vendor_media_path(KAVON_EFI_INITRD_MEDIA_GUID));
        // The data is captured by value because the handler runs long after provide has returned.
        // The captured this lets it count calls in the fixture.
        u64 proto = fw->make_protocol({{"LoadFile", [=, this](Args &a) {
                                            a.word(); // This
                                            u64 path = a.word(), policy = a.word();
                                            u64 size_ptr = a.word(), buffer = a.word();
                                            // The loader must pass on only what follows the vendor
                                            // media node, which here is just the end node.
                                            EXPECT_EQ(*fw->at<u8>(path), EFI_DEV_END) << "the rest of the path";
                                            EXPECT_EQ(policy, 0u);
                                            load_file_calls++;
                                            // A call without a buffer, or with one that is too
                                            // small, is a size query: the needed size is stored
                                            // and size_answer returned. A normal load thus takes
                                            // two calls, and load_answer matters only in the
                                            // second.
                                            if (!buffer || fw->read_uintn(size_ptr) < data.size()) {
                                                fw->write_uintn(size_ptr, data.size());
                                                return size_answer;
                                            }
                                            if (load_answer != EFI_SUCCESS)
                                                return load_answer;
                                            memcpy(fw->at<void>(buffer), data.data(), data.size());
                                            fw->write_uintn(size_ptr, data.size());
                                            return EFI_SUCCESS;
                                        }}});
        fw->install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, proto);
    }
    // Checks each kind of resource a load can take: pages for the data, pool for the record and
    // buffers, the published table entry, and open file or root handles.
    void expect_nothing_left_allocated()
    {
        EXPECT_TRUE(fw->pages().empty());
        EXPECT_TRUE(fw->pool().empty());
        EXPECT_EQ(fw->config_table(KAVON_EFI_INITRD_MEDIA_GUID), 0u);
        EXPECT_EQ(volume->open_handles(), 0);
    }

    u64 device = 0;
    std::unique_ptr<Volume> volume;
    // Set by the loader only when a RAM disk was installed; null after a successful fetch means
    // there was none.
    kavon_efi_initrd *record = nullptr;
    // Counts size queries as well as actual loads.
    int load_file_calls = 0;
};
EFI_BOTH_WIDTHS(EfiInitrdTest);

// Both sources are present, and the volume must not even be opened. The 10000 bytes need three 4
// KiB pages, since two hold only 8192.
TEST_P(EfiInitrdTest, LoadFile2ProviderWinsOverInitrdWords)
{
    auto data = pattern(10000, 1);
    provide(data);
    volume->add_file(u"a", pattern(100, 2));
    ASSERT_EQ(fetch(image_with(u"initrd=\\a")), EFI_SUCCESS);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(ramdisk(), data);
    // The table entry must be the record's address as the firmware sees it, since a later stage
    // finds the RAM disk through that entry.
    EXPECT_EQ(fw->config_table(KAVON_EFI_INITRD_MEDIA_GUID), fw->low_address(record));
    EXPECT_TRUE(volume->opened.empty());
    EXPECT_EQ(fw->con_out_ascii(), "EFI stub: Loaded initrd from KAVON_EFI_INITRD_MEDIA_GUID device path\r\n")
        << "no measurement without a measuring protocol";
    ASSERT_EQ(fw->pages().size(), 1u);
    EXPECT_EQ(fw->pages()[0].pages, 3u);
    EXPECT_EQ(fw->pages()[0].type, u32(EfiLoaderData));
    ASSERT_EQ(fw->pool().size(), 1u);
    EXPECT_EQ(fw->pool()[0].size, 16u);
}

TEST_P(EfiInitrdTest, LoadFile2ProviderOnAHandoverPath)
{
    provide(pattern(64, 3));
    // Image 0 means there is no loaded image and so no command line to read, yet the provider is
    // still asked.
    ASSERT_EQ(fetch(0), EFI_SUCCESS);
    EXPECT_EQ(ramdisk(), pattern(64, 3));
}

TEST_P(EfiInitrdTest, LoadFile2FailuresAreLoadErrors)
{
    struct Case {
        efi_status_t size_answer, load_answer;
    };
    // The first two cases answer the size query with something other than EFI_BUFFER_TOO_SMALL,
    // and even a success counts as a failure there. The third fails after the pages were
    // allocated, so they must be given back. The provider's own status is not passed on.
    for (const Case c : {Case{EFI_SUCCESS, EFI_SUCCESS}, Case{EFI_DEVICE_ERROR, EFI_SUCCESS},
                         Case{EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR}}) {
        SetUp();
        provide(pattern(5000, 4), c.size_answer, c.load_answer);
        EXPECT_EQ(fetch(image_with(u"")), EFI_LOAD_ERROR);
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(fw->con_out_ascii(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
        expect_nothing_left_allocated();
    }
}

// The 5000 bytes of the first file take two pages, 8192 bytes, and both files together need 8000.
// The second is therefore read in directly behind the first, without padding and without another
// allocation.
TEST_P(EfiInitrdTest, FilesAreJoinedInTheOrderOfTheirWords)
{
    auto a = pattern(5000, 5), b = pattern(3000, 6);
    volume->add_file(u"a", a);
    volume->add_file(u"b", b);
    ASSERT_EQ(fetch(image_with(u"root=x initrd=\\a initrd=\\b quiet")), EFI_SUCCESS);
    auto joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(ramdisk(), joined);
    EXPECT_EQ(fw->calls(Service::AllocatePages), 1u) << "the first file's two pages hold both";
    ASSERT_EQ(fw->pages().size(), 1u);
    EXPECT_EQ(fw->pages()[0].pages, 2u);
    EXPECT_EQ(fw->con_out_ascii(), "EFI stub: Loaded initrd from command line option\r\n");
    EXPECT_EQ(volume->open_handles(), 0) << "files and roots are closed";
}

// The total of 14000 bytes exceeds the first two pages, so four new ones are taken. The 5000 bytes
// already read must be copied over before the old pages are freed.
TEST_P(EfiInitrdTest, GrowingRunIsMovedToNewPages)
{
    auto a = pattern(5000, 7), b = pattern(9000, 8);
    volume->add_file(u"a", a);
    volume->add_file(u"b", b);
    ASSERT_EQ(fetch(image_with(u"initrd=\\a initrd=\\b")), EFI_SUCCESS);
    auto joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(ramdisk(), joined);
    EXPECT_EQ(fw->calls(Service::AllocatePages), 2u);
    ASSERT_EQ(fw->pages().size(), 1u) << "the old pages are freed";
    EXPECT_EQ(fw->pages()[0].pages, 4u);
}

TEST_P(EfiInitrdTest, HowNamesAreFound)
{
    struct Case {
        std::u16string options;
        std::vector<std::u16string> opened;
    };
    // The 291 letters and the 9 units of "initrd=\c" give one word longer than the 255 units a
    // name may have.
    std::u16string long_name = std::u16string(291, u'n') + u"initrd=\\c"; // 300 units
    // The option is found even in the middle of a word. Leading slashes and backslashes are
    // dropped, and later slashes become backslashes. A space, a newline or a zero unit ends a name
    // but a tab does not, and the search goes on past a zero unit. An overlong name is cut at 255
    // units and the search continues in what is left, here 36 letters followed by another option.
    const Case cases[] = {
        {u"xinitrd=\\a", {u"a"}},
        {u"initrd=//boot/x", {u"boot\\x"}}, // the root's boot\x
        {u"initrd=\\\\a\tb", {u"a\tb"}},
        {u"initrd=a\nb", {u"a"}},
        {u"initrd=a initrd=", {u"a"}},  // the last word has nothing behind it
        {std::u16string(u"initrd=a") + u'\0' + u"initrd=b", {u"a", u"b"}},
        {u"initrd=" + long_name, {std::u16string(255, u'n'), u"c"}},
    };
    for (const Case &c : cases) {
        SetUp();
        for (auto &name : c.opened)
            volume->add_file(name, pattern(10, 9));
        EXPECT_EQ(fetch(image_with(c.options)), EFI_SUCCESS);
        EXPECT_EQ(volume->opened, c.opened);
        // Each file holds 10 bytes, so the size shows that all the opened files were joined.
        EXPECT_EQ(ramdisk().size(), 10 * c.opened.size());
    }
}

TEST_P(EfiInitrdTest, NoRamDiskIsNotAnError)
{
    // The last case names a file that exists but is empty. It is treated like no file at all: no
    // pages, no record and no message.
    const std::u16string cases[] = {u"", u"quiet", u"initrd=", u"initrd=\\empty"};
    for (const auto &options : cases) {
        SetUp();
        volume->add_file(u"empty", {});
        EXPECT_EQ(fetch(image_with(options)), EFI_SUCCESS);
        EXPECT_EQ(record, nullptr);
        EXPECT_TRUE(fw->output_calls().empty());
        expect_nothing_left_allocated();
    }
    SetUp();
    EXPECT_EQ(fetch(0), EFI_SUCCESS) << "a handover path without a provider";
    EXPECT_EQ(record, nullptr);
}

// The option is honoured before either source is looked at: the provider is not called, and its
// device path is not even searched for.
TEST_P(EfiInitrdTest, NoinitrdLoadsNothing)
{
    provide(pattern(100, 1));
    efi_opt_noinitrd = true;
    EXPECT_EQ(fetch(image_with(u"initrd=\\a")), EFI_SUCCESS);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(load_file_calls, 0);
    EXPECT_EQ(fw->calls(Service::LocateDevicePath), 0u);
}

TEST_P(EfiInitrdTest, BootVolumeWithoutAFileSystem)
{
    // The image comes from a fresh handle that carries no file system protocol.
    u64 image = make_loaded_image(*fw, utf16_bytes(u"initrd=\\a"), fw->new_handle());
    // This failure is printed but does not fail the boot, unlike a file that cannot be opened on a
    // working volume.
    EXPECT_EQ(fetch(image), EFI_SUCCESS);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(fw->con_out_ascii(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
}

TEST_P(EfiInitrdTest, FileFailuresFailTheBootAndFreeThePages)
{
    struct Case {
        const char *what;
        std::function<void(Volume &)> setup;
        efi_status_t status;
        std::string messages;
    };
    // Firmware errors are passed on unchanged, while a read that succeeds with zero bytes becomes
    // EFI_LOAD_ERROR, since it would otherwise never make progress. In the last case the claimed
    // size makes the 64-bit sum wrap: 6000 plus 2^64 - 101 leaves 5899. That would seem to fit in
    // the first file's two pages, so the overflow itself must be detected.
    const Case cases[] = {
        {"missing file", [](Volume &) {}, EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to open file: nope\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n"},
        {"volume", [](Volume &v) { v.open_volume_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to open volume\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n"},
        {"info", [](Volume &v) { v.get_info_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to get file info\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n"},
        {"read", [](Volume &v) { v.read_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to read file\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n"},
        {"read of nothing", [](Volume &v) { v.zero_reads = true; }, EFI_LOAD_ERROR,
         "EFI stub: ERROR: Failed to read file\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n"},
        {"total beyond any size", [](Volume &v) { v.add_file(u"nope", {}, ~u64(0) - 100); }, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate memory for files\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n"},
    };
    for (const Case &c : cases) {
        SetUp();
        volume->add_file(u"a", pattern(6000, 1));
        // Applied after SetUp, which replaces the volume and would discard these settings.
        c.setup(*volume);
        // The first file loads (unless the volume itself fails); the second fails.
        EXPECT_EQ(fetch(image_with(u"initrd=a initrd=nope")), c.status) << c.what;
        EXPECT_EQ(record, nullptr) << c.what;
        EXPECT_EQ(fw->con_out_ascii(), c.messages) << c.what;
        // Whatever was loaded before the failure must be released too, because the caller gets no
        // record through which to free it.
        expect_nothing_left_allocated();
    }
}

// A file of 0x180000 bytes is read as 0x100000 and then the remaining 0x80000. With
// efi_opt_nochunk set, one request asks for all of it.
TEST_P(EfiInitrdTest, ReadsComeInPiecesOfOneMiB)
{
    auto big = pattern(0x180000, 3);
    volume->add_file(u"big", big);
    ASSERT_EQ(fetch(image_with(u"initrd=big")), EFI_SUCCESS);
    EXPECT_EQ(volume->read_requests, (std::vector<u64>{0x100000, 0x80000}));
    EXPECT_EQ(ramdisk(), big);

    SetUp();
    volume->add_file(u"big", big);
    efi_opt_nochunk = true;
    ASSERT_EQ(fetch(image_with(u"initrd=big")), EFI_SUCCESS);
    EXPECT_EQ(volume->read_requests, (std::vector<u64>{0x180000}));
}

// Each read delivers at most 3000 bytes, and the next request asks only for what is missing:
// 10000, 7000, 4000, then 1000. Advancing by the requested size instead would leave gaps in the
// data.
TEST_P(EfiInitrdTest, ShortReadsAdvanceByWhatArrived)
{
    auto data = pattern(10000, 4);
    volume->add_file(u"a", data);
    volume->max_read = 3000;
    ASSERT_EQ(fetch(image_with(u"initrd=a")), EFI_SUCCESS);
    EXPECT_EQ(ramdisk(), data);
    EXPECT_EQ(volume->read_requests, (std::vector<u64>{10000, 7000, 4000, 1000}));
}

// Two AllocatePages calls show the retry: the first under the soft limit, the second under the
// hard one. When the first fails with EFI_NOT_FOUND instead, that status is returned after a
// single call.
TEST_P(EfiInitrdTest, SoftLimitFallsBackToTheHardLimitOnlyWhenOutOfResources)
{
    volume->add_file(u"a", pattern(100, 4));
    ASSERT_EQ(fetch(image_with(u"initrd=a"), 0xfff), EFI_SUCCESS) << "nothing lies below 4 KiB";
    EXPECT_EQ(fw->calls(Service::AllocatePages), 2u);

    SetUp();
    volume->add_file(u"a", pattern(100, 4));
    fw->no_pages_status = EFI_NOT_FOUND;
    EXPECT_EQ(fetch(image_with(u"initrd=a"), 0xfff), EFI_NOT_FOUND);
    EXPECT_EQ(fw->calls(Service::AllocatePages), 1u);
    expect_nothing_left_allocated();
}

TEST_P(EfiInitrdTest, RecordFailuresFreeTheRamDisk)
{
    // These steps come after the data is in memory. A failed pool allocation leaves the pages to
    // free, and a failed table installation leaves both the pages and the record.
    for (Service s : {Service::AllocatePool, Service::InstallConfigurationTable}) {
        SetUp();
        provide(pattern(100, 1));
        fw->fail(s, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fetch(0), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(record, nullptr);
        expect_nothing_left_allocated();
    }
}

TEST_P(EfiInitrdTest, NoPagesForTheProviderFallsBackToFiles)
{
    provide(pattern(100, 1));
    volume->add_file(u"a", pattern(50, 2));
    // The failure must hit only the provider's allocation, since the file needs pages right
    // afterwards. EFI_NOT_FOUND does not cause a retry under the hard limit, so the loader turns
    // to the command line.
    fw->fail(Service::AllocatePages, EFI_NOT_FOUND);
    ASSERT_EQ(fetch(image_with(u"initrd=a")), EFI_SUCCESS);
    EXPECT_EQ(ramdisk(), pattern(50, 2));
}

// Either output pointer being null is refused. The option's length is given in bytes, 14 for its 7
// units, and the array has no terminator.
TEST_P(EfiInitrdTest, NullOutputsAreInvalid)
{
    u64 image = image_with(u"initrd=a");
    u16 option[7] = {'i', 'n', 'i', 't', 'r', 'd', '='};
    u64 addr = 0;
    run([&] {
        EXPECT_EQ(efi_load_cmdline_files(image, option, 14, 0, ~u64(0), &addr, nullptr), EFI_INVALID_PARAMETER);
        EXPECT_EQ(efi_load_cmdline_files(image, option, 14, 0, ~u64(0), nullptr, &addr), EFI_INVALID_PARAMETER);
    });
}

// A volume reached through a text device path: the device-path-from-text protocol turns the
// name into [disk node][file path node][end], and LocateDevicePath finds the disk.
class EfiInitrdDevicePathTest : public EfiInitrdTest {
protected:
    void SetUp() override
    {
        // The base fixture must run first, as it provides the firmware on which the disk is built
        // and the boot volume for names without a device path.
        EfiInitrdTest::SetUp();
        disk = fw->new_handle();
        disk_volume = std::make_unique<Volume>(*fw);
        fw->install_protocol(disk, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, disk_volume->protocol());
        std::vector<u8> disk_path = {1, 4, 8, 0, 'd', 'i', 's', 'k'};
        auto end = fake_uefi::device_path_end();
        std::vector<u8> with_end = disk_path;
        with_end.insert(with_end.end(), end.begin(), end.end());
        fw->set_device_path(disk, with_end);
        u64 h = fw->new_handle();
        // Callers find members by position, so the node converter has to be listed first although
        // it only returns zero.
        u64 proto = fw->make_protocol(
            {{"ConvertTextToDeviceNode", [](Args &) -> efi_status_t { return 0; }},
             {"ConvertTextToDevicePath", [this, disk_path, end](Args &a) -> efi_status_t {
                  u64 text = a.word();
                  // Recorded before the prefix is checked, so names that turn out not to be device
                  // paths appear in the list as well.
                  converted.push_back(fw->at<char16_t>(text));
                  if (converted.back().rfind(u"disk:", 0) != 0)
                      return 0; // not a device path
                  std::u16string file = converted.back().substr(5);
                  std::vector<u8> path = disk_path;
                  // The node length counts the 4-byte header, the name and its two-byte
                  // terminator: for "x" it is 4 + 2 * 2 = 8. It is stored low byte first, and a
                  // wrong length would make a walk over the path miss the end node.
                  u16 len = u16(4 + (file.size() + 1) * 2);
                  path.insert(path.end(), {file_node_type, file_node_subtype, u8(len), u8(len >> 8)});
                  auto f = utf16_bytes(file);
                  path.insert(path.end(), f.begin(), f.end());
                  path.insert(path.end(), {0, 0});
                  path.insert(path.end(), end.begin(), end.end());
                  return fw->put_bytes(path.data(), path.size());
              }}});
        fw->install_protocol(h, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, proto);
    }
    u64 disk = 0;
    std::unique_ptr<Volume> disk_volume;
    std::vector<std::u16string> converted;
    // A test can change these to make the converter return a node that is not a file path.
    u8 file_node_type = EFI_DEV_MEDIA, file_node_subtype = EFI_DEV_MEDIA_FILE_PATH;
};
EFI_BOTH_WIDTHS(EfiInitrdDevicePathTest);

// The name on the disk keeps its leading backslash because it is taken from the file path node,
// whereas boot-volume names lose theirs. Both files still join into one RAM disk in command-line
// order. Two names are converted, but the converter protocol is located only once.
TEST_P(EfiInitrdDevicePathTest, NamedVolumeIsUsedAndOthersGoToTheBootVolume)
{
    disk_volume->add_file(u"\\on\\disk", pattern(30, 1));
    volume->add_file(u"local", pattern(20, 2));
    ASSERT_EQ(fetch(image_with(u"initrd=disk:\\on\\disk initrd=local")), EFI_SUCCESS);
    EXPECT_EQ(converted, (std::vector<std::u16string>{u"disk:\\on\\disk", u"local"}));
    EXPECT_EQ(disk_volume->opened, (std::vector<std::u16string>{u"\\on\\disk"}));
    EXPECT_EQ(volume->opened, (std::vector<std::u16string>{u"local"}));
    auto joined = pattern(30, 1);
    auto b = pattern(20, 2);
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(ramdisk(), joined);
    EXPECT_NE(text_to_path_protocol, 0u) << "kept for later lookups";
    EXPECT_EQ(fw->calls(Service::LocateProtocol), 1u);
}

// The text did convert to a device path, so the loader reports the bad node and stops instead of
// trying the name on the boot volume. The message gives the node's type and then its subtype.
TEST_P(EfiInitrdDevicePathTest, UnexpectedNodeIsALoadError)
{
    file_node_subtype = 3;
    EXPECT_EQ(fetch(image_with(u"initrd=disk:x")), EFI_LOAD_ERROR);
    EXPECT_EQ(fw->con_out_ascii(), "EFI stub: WARNING: Unexpected device path node type: (4, 3)\r\n"
                                   "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
}

} // namespace
