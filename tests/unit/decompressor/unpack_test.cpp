/*
 * Tests the unpacker stage by stage: decoding the zstd frame, placing the ELF segments, then
 * applying relocations for the virtual base. Each test builds a kernel with the fixture, maps an
 * output area in fake memory and compares the result with expected_output or with an exact
 * message. The stages fail differently: decoding reports through the callback and returns -1,
 * while ELF and relocation errors halt through boot_error, so tests use either the reported list
 * or run_until_halt. The boot heap is global, and several tests check that it is empty again
 * afterwards.
 */
#include "unpack/boot_heap.h"
#include "console/console.h"
#include "fakes.h"
#include "kernel_fixture.h"
#include "unpack/unpack.h"

#include "init_size.h"

#include <gtest/gtest.h>

#include <kavon/elf64.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The error callback is a plain function pointer without a context argument, so its messages have
// to be collected in a global, cleared by SetUp.
std::vector<std::string> reported;
void record_error(const char *message) { reported.push_back(message); }

// Keeps the compressed bytes in a member because the returned descriptor points into them. The
// serial console is set up because halt transcripts are read from the fake port, and the heap
// variables start at zero so that no state comes from an earlier test.
class Unpack : public ::testing::Test {
protected:
    void SetUp() override
    {
        reported.clear();
        fake::phys_reset();
        fake::serial_console_on_bus();
        boot_heap_start = boot_heap_end = boot_heap_cursor = 0;
        boot_heap_live_count = 0;
    }
    void TearDown() override { fake::phys_reset(); }

    // Compresses k and maps an output area at output; returns the payload descriptor.
    kernel_payload prepare(const fixture::kernel_image &k, uint64_t output)
    {
        // Also sets area_, which output_bytes uses as its length; a test that builds its payload
        // by hand must set area_ before calling output_bytes.
        data_ = fixture::decoded(k);
        compressed_ = fixture::compress(data_);
        kernel_payload p = fixture::describe(compressed_, k, static_cast<uint32_t>(data_.size()));
        area_ = kernel_output_size(p);
        fake::phys_map(output, area_);
        return p;
    }

    std::vector<uint8_t> output_bytes(uint64_t output)
    {
        uint8_t *p = fake::phys_at(output, area_);
        return std::vector<uint8_t>(p, p + area_);
    }

    std::vector<uint8_t> data_, compressed_;
    uint64_t area_ = 0;
};

uint32_t read32(const std::vector<uint8_t> &v, uint64_t at)
{
    uint32_t x;
    std::memcpy(&x, v.data() + at, 4);
    return x;
}
uint64_t read64(const std::vector<uint8_t> &v, uint64_t at)
{
    uint64_t x;
    std::memcpy(&x, v.data() + at, 8);
    return x;
}

// output is the physical address the bytes go to, and virt is the base that relocated values are
// adjusted for; the two vary independently.
struct placement_case {
    uint64_t output;
    uint64_t virt;
};

class UnpackPlacement : public Unpack, public ::testing::WithParamInterface<placement_case> {};

// Checks the whole area against the model and then three sites against constants, so an error
// shared by the model and the unpacker would still show.
TEST_P(UnpackPlacement, PlacesSegmentsAndRelocatesForTheVirtualBase)
{
    auto [output, virt] = GetParam();
    fixture::kernel_image k = fixture::standard_kernel();
    kernel_payload p = prepare(k, output);

    s64 entry = unpack_kernel_payload(p, output, virt, record_error);

    EXPECT_EQ(entry, 0xc43);
    EXPECT_TRUE(reported.empty());
    std::vector<uint8_t> out = output_bytes(output);
    EXPECT_EQ(out, fixture::expected_output(k, virt, area_));
    // The first site of each list, worked out by hand.
    uint64_t delta = virt - 0x1000000;
    // For virt 0x3000000 delta is 0x2000000, and the three sites become 0x83000000, 0x3e000000 and
    // 0xffffffff83000000. The last one lies in segment B, whose destination starts at 0x40000.
    EXPECT_EQ(read32(out, 0x100), 0x81000000u + static_cast<uint32_t>(delta));
    EXPECT_EQ(read32(out, 0x108), 0x40000000u - static_cast<uint32_t>(delta));
    EXPECT_EQ(read64(out, 0x40000 + 0x100), 0xffffffff81000000 + delta);
    // The workspace must be fully released: no live allocation, and the cursor back at the start.
    EXPECT_EQ(boot_heap_live_count, 0u);
    EXPECT_EQ(boot_heap_cursor, boot_heap_start);
}

// Only virt decides whether values change: the third case moves the output to 0x7a00000 with delta
// 0, so its bytes match those of the first. The last case needs 64-bit physical addresses all the
// way through.
INSTANTIATE_TEST_SUITE_P(
    Bases, UnpackPlacement,
    ::testing::Values(placement_case{0x1000000, 0x1000000},   // link address: no relocation
                      placement_case{0x1000000, 0x3000000},   // moved virtually only
                      placement_case{0x7a00000, 0x1000000},   // moved physically only
                      placement_case{0x7a00000, 0x3e000000},  // both, high in the 1 GiB area
                      placement_case{0x140000000, 0x21200000})); // output above 4 GiB

// The result is an offset from the link base rather than an address: 0x1002468 gives 0x2468.
TEST_F(Unpack, ImageEntryPointIsTakenFromTheElfHeader)
{
    fixture::kernel_image k = fixture::standard_kernel();
    k.entry = 0x1000000 + 0x2468;
    kernel_payload p = prepare(k, 0x1000000);
    EXPECT_EQ(unpack_kernel_payload(p, 0x1000000, 0x1000000, record_error), 0x2468);
}

// unpack_kernel takes no descriptor and must find fake::payload, which points into compressed_ of
// this fixture.
TEST_F(Unpack, UnpackKernelUsesTheImagePayload)
{
    fixture::kernel_image k = fixture::standard_kernel();
    fake::payload = prepare(k, 0x2000000);
    EXPECT_EQ(unpack_kernel(0x2000000, 0x1200000, record_error), 0xc43);
    EXPECT_EQ(output_bytes(0x2000000), fixture::expected_output(k, 0x1200000, area_));
}

// The extra entry is the last word of the data, the first one a walk from the end would meet. Any
// read of the lists would therefore halt, and a normal return proves that delta 0 skips them.
TEST_F(Unpack, LinkPlacementNeverReadsTheRelocationLists)
{
    fixture::kernel_image k = fixture::standard_kernel();
    k.relocs32.push_back(0x7fffffff); // far outside the window
    kernel_payload p = prepare(k, 0x1000000);
    EXPECT_EQ(fake::run_until_halt([&] { unpack_kernel_payload(p, 0x1000000, 0x1000000, record_error); }),
              std::nullopt);
}

// Relocation cases: the window's ends and empty lists.
struct relocation_case {
    const char *name;
    std::vector<uint32_t> add64, inverse32, add32;
    const char *fatal; // nullptr: unpacks
};

class UnpackRelocations : public Unpack, public ::testing::WithParamInterface<relocation_case> {};

// Swaps in the case's lists but leaves the segment bytes alone, so a valid entry adjusts whatever
// value lies at its site. The virtual base 0x1400000 gives a delta of 0x400000, which is needed
// for the lists to be walked at all.
TEST_P(UnpackRelocations, WalksTheListsAndChecksTheWindow)
{
    const relocation_case &c = GetParam();
    fixture::kernel_image k = fixture::standard_kernel();
    k.relocs64 = c.add64;
    k.relocs_inverse32 = c.inverse32;
    k.relocs32 = c.add32;
    kernel_payload p = prepare(k, 0x4000000);
    auto halted = fake::run_until_halt([&] { unpack_kernel_payload(p, 0x4000000, 0x1400000, record_error); });
    if (c.fatal) {
        ASSERT_TRUE(halted.has_value());
        EXPECT_EQ(*halted, fake::fatal_transcript(c.fatal));
    } else {
        ASSERT_FALSE(halted.has_value()) << *halted;
        EXPECT_EQ(output_bytes(0x4000000), fixture::expected_output(k, 0x1400000, area_));
    }
}

// With the standard kernel the window is 0x78000, so last_site is 0x81078000 and past_window
// 0x81078001. An entry equal to the window's end is still accepted; one byte more is fatal.
// below_output lies 4 bytes under 0x81000000, the entry for offset 0.
const uint32_t window = fixture::standard_kernel().relocation_window;
const uint32_t last_site = fixture::site_entry(window);
const uint32_t past_window = fixture::site_entry(window) + 1;
const uint32_t below_output = 0x80fffffc;

// The limits are tried for separate lists because each has its own message. Empty lists matter
// because two zero words then stand next to each other, and the walk must take each as the end of
// one list instead of stopping early. In BelowOutput64 a valid 32-bit entry comes first, showing
// that the walk goes on to the bad 64-bit one.
INSTANTIATE_TEST_SUITE_P(
    Lists, UnpackRelocations,
    ::testing::Values(
        relocation_case{"AllEmpty", {}, {}, {}, nullptr},
        relocation_case{"EmptyInverseListIsCrossed", {fixture::site_entry(0x40100)}, {}, {fixture::site_entry(0x100)}, nullptr},
        relocation_case{"OnlySixtyFour", {fixture::site_entry(0x40100), fixture::site_entry(0x40108)}, {}, {}, nullptr},
        relocation_case{"SiteAtWindowEnd32", {}, {}, {last_site}, nullptr},
        relocation_case{"SiteAtWindowEnd64", {last_site}, {}, {}, nullptr},
        relocation_case{"PastWindow32", {}, {}, {past_window}, "32-bit relocation outside of kernel!\n"},
        relocation_case{"PastWindowInverse", {}, {past_window}, {}, "inverse 32-bit relocation outside of kernel!\n"},
        relocation_case{"PastWindow64", {past_window}, {}, {}, "64-bit relocation outside of kernel!\n"},
        relocation_case{"BelowOutput32", {}, {}, {below_output}, "32-bit relocation outside of kernel!\n"},
        relocation_case{"BelowOutput64", {below_output}, {}, {fixture::site_entry(0x100)}, "64-bit relocation outside of kernel!\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Unpack, ListsWithoutTerminatorStopAtTheElfData)
{
    // Decoded data that ends in non-zero words all the way down: the walk must not leave the data.
    fixture::kernel_image k = fixture::standard_kernel();
    k.relocs64.clear();
    k.relocs_inverse32.clear();
    k.relocs32.clear();
    std::vector<uint8_t> data = fixture::decoded(k);
    // With all lists empty, the last 12 bytes are exactly the three zero words, so this leaves the
    // data ending with segment D.
    data.resize(data.size() - 12); // drop the three list terminators
    // Sixteen valid entries come first in the walk, so it does not fail at once and has to run
    // down into the segment bytes.
    for (int i = 0; i < 16; ++i) {
        uint32_t e = fixture::site_entry(0x100);
        data.insert(data.end(), reinterpret_cast<uint8_t *>(&e), reinterpret_cast<uint8_t *>(&e) + 4);
    }
    // Overwrite the last segment's bytes with non-zero words too.
    std::memset(data.data() + k.segments[4].offset, 0x11, k.segments[4].bytes.size());
    // D's bytes now read as entries of 0x11111111, which is below 0x81000000 and so outside the
    // kernel; this is why the 32-bit message is expected.
    compressed_ = fixture::compress(data);
    kernel_payload p = fixture::describe(compressed_, k, static_cast<uint32_t>(data.size()));
    fake::phys_map(0x1000000, kernel_output_size(p));
    auto halted = fake::run_until_halt([&] { unpack_kernel_payload(p, 0x1000000, 0x1200000, record_error); });
    ASSERT_TRUE(halted.has_value());
    EXPECT_EQ(*halted, fake::fatal_transcript("32-bit relocation outside of kernel!\n"));
}

// Decompression-stage failures: reported through the callback, -1, heap released.
struct zstd_case {
    const char *name;
    // Null when the frame stays intact and only the stated size is wrong.
    void (*damage)(std::vector<uint8_t> &frame);
    int64_t size_change; // applied to decompressed_image_size
    const char *message;
};

class UnpackZstdFailures : public Unpack, public ::testing::WithParamInterface<zstd_case> {};

// Each case must give a single message through the callback, a result of -1 and an empty heap.
TEST_P(UnpackZstdFailures, ReportsTheExactMessageAndReleasesTheHeap)
{
    const zstd_case &c = GetParam();
    fixture::kernel_image k = fixture::standard_kernel();
    kernel_payload p = prepare(k, 0x1000000);
    if (c.damage)
        c.damage(compressed_);
    // Damage may resize the vector, so the pointer and length are taken again here. Only the
    // stated size changes with size_change; the data stays as built.
    p.frame = compressed_.data();
    p.compressed_size = static_cast<uint32_t>(compressed_.size());
    p.decompressed_size = static_cast<uint32_t>(p.decompressed_size + c.size_change);

    EXPECT_EQ(unpack_kernel_payload(p, 0x1000000, 0x1000000, record_error), -1);
    EXPECT_EQ(reported, std::vector<std::string>{c.message});
    EXPECT_EQ(boot_heap_live_count, 0u);
    EXPECT_EQ(boot_heap_cursor, boot_heap_start);
}

// The last 4 bytes are the size trailer, so f.size() - 5 is the final byte of the frame's
// checksum. A stated size 4 too small leaves the decoder short of room, while 4096 too many
// decodes cleanly but ends with the wrong length; both count as corruption. Truncation has the
// more general message because the input simply runs out.
INSTANTIATE_TEST_SUITE_P(
    Frames, UnpackZstdFailures,
    ::testing::Values(
        zstd_case{"WrongMagic", [](std::vector<uint8_t> &f) { f[0] ^= 0xff; }, 0,
                  "Input is not in the ZSTD format (wrong magic bytes)"},
        zstd_case{"FlippedBlockByte", [](std::vector<uint8_t> &f) { f[f.size() / 2] ^= 0x5a; }, 0,
                  "ZSTD-compressed data is corrupt"},
        zstd_case{"WrongChecksum", [](std::vector<uint8_t> &f) { f[f.size() - 5] ^= 1; }, 0,
                  "ZSTD-compressed data is corrupt"},
        zstd_case{"DestinationTooSmall", nullptr, -4, "ZSTD-compressed data is corrupt"},
        zstd_case{"DataShorterThanTheBuildSaid", nullptr, +4096, "ZSTD-compressed data is corrupt"},
        zstd_case{"TruncatedFrame", [](std::vector<uint8_t> &f) { f.resize(f.size() / 3); }, 0,
                  "ZSTD-compressed data is probably corrupt"}),
    [](const auto &info) { return std::string(info.param.name); });

// The frame itself is valid here, so the error can only come from the stated size of zero.
TEST_F(Unpack, SizeZeroIsCorruptionNotAnUnboundedDecode)
{
    fixture::kernel_image k = fixture::standard_kernel();
    kernel_payload p = prepare(k, 0x1000000);
    p.decompressed_size = 0;
    EXPECT_EQ(unpack_kernel_payload(p, 0x1000000, 0x1000000, record_error), -1);
    EXPECT_EQ(reported, std::vector<std::string>{"ZSTD-compressed data is corrupt"});
}

// boot_error does not return, so the failure ends in a halt instead of the -1 that the recording
// callback allows. The byte is changed in place, and p already points at it.
TEST_F(Unpack, WithBootErrorAsCallbackAFailureHalts)
{
    fixture::kernel_image k = fixture::standard_kernel();
    kernel_payload p = prepare(k, 0x1000000);
    compressed_[1] ^= 0xff;
    auto halted = fake::run_until_halt([&] { unpack_kernel_payload(p, 0x1000000, 0x1000000, boot_error); });
    ASSERT_TRUE(halted.has_value());
    EXPECT_EQ(*halted, fake::fatal_transcript("Input is not in the ZSTD format (wrong magic bytes)"));
}

TEST_F(Unpack, NoRoomForTheWorkspace)
{
    fixture::kernel_image k = fixture::standard_kernel();
    kernel_payload p = prepare(k, 0x1000000);
    // Set up in advance so that the cursor can be moved to 0x1000 bytes before the end, too little
    // for the decoder workspace. This relies on the unpacker keeping a heap that is already set
    // up.
    boot_heap_setup();
    boot_heap_cursor = boot_heap_end - 0x1000; // someone left the heap nearly full
    EXPECT_EQ(unpack_kernel_payload(p, 0x1000000, 0x1000000, record_error), -1);
    EXPECT_EQ(reported, std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
    EXPECT_EQ(boot_heap_live_count, 0u);
    // The failed request leaves the cursor past the end, and with nothing allocated there is no
    // release to bring it back to the start.
    EXPECT_GT(boot_heap_cursor, boot_heap_end);
}

// zstd returns an error as its negated code in a size_t, hence the casts. Two codes have messages
// of their own, and the third shows the fallback.
TEST_F(Unpack, HandleZstdErrorMapsOtherCodes)
{
    EXPECT_EQ(handle_zstd_error(static_cast<size_t>(-64), record_error), -1);
    EXPECT_EQ(handle_zstd_error(static_cast<size_t>(-22), record_error), -1);
    EXPECT_EQ(handle_zstd_error(static_cast<size_t>(-44), record_error), -1);
    EXPECT_EQ(reported, (std::vector<std::string>{"ZSTD decompressor ran out of memory",
                                                  "ZSTD-compressed data is corrupt",
                                                  "ZSTD-compressed data is probably corrupt"}));
}

// ELF-stage failures go straight to boot_error.
struct elf_case {
    const char *name;
    // Works on the structured kernel, so the headers written later are consistent with the change;
    // edit_data instead breaks single bytes of the finished file.
    void (*edit_kernel)(fixture::kernel_image &k); // before the data is laid out
    void (*edit_data)(std::vector<uint8_t> &data); // after
    const char *fatal;                             // nullptr: unpacks
};

class UnpackElfFailures : public Unpack, public ::testing::WithParamInterface<elf_case> {};

// The callback must stay unused, because these errors are found after decoding has succeeded. The
// size is taken from the edited data, so the frame always decodes to the stated length.
TEST_P(UnpackElfFailures, HaltWithTheMessage)
{
    const elf_case &c = GetParam();
    fixture::kernel_image k = fixture::standard_kernel();
    if (c.edit_kernel)
        c.edit_kernel(k);
    std::vector<uint8_t> data = fixture::decoded(k);
    if (c.edit_data)
        c.edit_data(data);
    compressed_ = fixture::compress(data);
    kernel_payload p = fixture::describe(compressed_, k, static_cast<uint32_t>(data.size()));
    fake::phys_map(0x1000000, kernel_output_size(p));
    auto halted = fake::run_until_halt([&] { unpack_kernel_payload(p, 0x1000000, 0x1200000, record_error); });
    if (!c.fatal) {
        EXPECT_FALSE(halted.has_value()) << *halted;
        return;
    }
    ASSERT_TRUE(halted.has_value());
    EXPECT_EQ(*halted, fake::fatal_transcript(c.fatal));
    EXPECT_TRUE(reported.empty());
}

// Field offsets inside a program header.
constexpr size_t ph_paddr = 24, ph_filesz = 32;
// Writes an 8-byte field straight into the serialised file: the ELF64 header takes 64 bytes and
// each program header 56. Index 3 with ph_paddr gives 64 + 168 + 24 = 256. Indexes count the note,
// so 3 is segment C.
void set_ph_field(std::vector<uint8_t> &data, int index, size_t field, uint64_t value)
{
    std::memcpy(data.data() + 64 + index * 56 + field, &value, 8);
}

// Offset 56 in the ELF header is the program header count; 0xffff entries of 56 bytes need about
// 3.5 MiB, more than the boot heap can give. The bad alignment is fatal on a loadable segment but
// ignored on the note. The address 0xfff000 lies 0x1000 below the link base, so an unsigned offset
// from that base would wrap to a huge value.
INSTANTIATE_TEST_SUITE_P(
    Images, UnpackElfFailures,
    ::testing::Values(
        elf_case{"NoElfMagic", nullptr, [](std::vector<uint8_t> &d) { d[1] = 'X'; },
                 "Kernel is not a valid ELF file"},
        elf_case{"MisalignedLoadSegment", [](fixture::kernel_image &k) { k.segments[2].align = 0x1000; },
                 nullptr, "Alignment of LOAD segment isn't multiple of 2MB"},
        elf_case{"OnlyLow32BitsOfAlignmentCount",
                 [](fixture::kernel_image &k) { k.segments[2].align = 0x100000000; }, nullptr, nullptr},
        elf_case{"MisalignedNoteIsSkipped", [](fixture::kernel_image &k) { k.segments[1].align = 3; },
                 nullptr, nullptr},
        elf_case{"NoRoomForProgramHeaders", nullptr,
                 [](std::vector<uint8_t> &d) { uint16_t n = 0xffff; std::memcpy(d.data() + 56, &n, 2); },
                 "Failed to allocate space for phdrs"},
        elf_case{"SegmentPastTheData", nullptr,
                 [](std::vector<uint8_t> &d) { set_ph_field(d, 3, ph_filesz, 0x10000000); },
                 "Kernel is not a valid ELF file"},
        elf_case{"DestinationPastTheOutputArea", nullptr,
                 [](std::vector<uint8_t> &d) { set_ph_field(d, 3, ph_paddr, 0x1000000 + 0x3000000); },
                 "Kernel is not a valid ELF file"},
        elf_case{"DestinationBelowTheLinkAddress", nullptr,
                 [](std::vector<uint8_t> &d) { set_ph_field(d, 0, ph_paddr, 0xfff000); },
                 "Kernel is not a valid ELF file"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

// The head moves the image to the top of the output area; the frame is then decoded from there
// into the bottom of the same area. Both at the exact in-place minimum and with the image's
// init_size, the decoded kernel must come out whole.
class UnpackInPlace : public Unpack, public ::testing::WithParamInterface<bool> {};

// Decoding overwrites the area from the bottom while the frame is still being read at the top, so
// output must never catch up with unread input. The parameter picks between the position that
// init_size gives and the lowest one zstd permits.
TEST_P(UnpackInPlace, DecodesFromTheMovedImageInsideTheOutputArea)
{
    bool tightest = GetParam();
    fixture::kernel_image k = fixture::standard_kernel(0x600000); // many blocks, mixed data
    std::vector<uint8_t> data = fixture::decoded(k);
    std::vector<uint8_t> payload = fixture::compress(data, 19);
    // zstd must see only the frame, since the 4-byte trailer would be taken for the start of
    // another one.
    uint64_t frame_size = payload.size() - 4;
    size_t margin = ZSTD_decompressionMargin(payload.data(), frame_size);
    ASSERT_FALSE(ZSTD_isError(margin));

    // A protected-mode part shaped like the image's: head, payload, code and data after it.
    const uint64_t payload_offset = 0x2cc;
    // The fixed amounts stand for the parts after the payload, and the sum is rounded up to a 4
    // KiB page.
    const uint64_t image_memory_size = (payload_offset + payload.size() + 0x1000 + 0x60000 + 0xfff) & ~0xfffull;
    kernel_payload probe = fixture::describe(payload, k, static_cast<uint32_t>(data.size()));
    init_size_inputs in{kernel_output_size(probe), data.size(), margin, image_memory_size,
                        payload_offset + frame_size};
    uint64_t init_size = init_size_for(in);
    ASSERT_GE(init_size, kernel_output_size(probe));

    const uint64_t output = 0x1000000;
    fake::phys_map(output, std::max(init_size, kernel_output_size(probe)));
    // Puts the end of the image's memory exactly at the end of the init_size area.
    uint64_t target = output + init_size - image_memory_size;
    // Solving for the frame end gives target + payload_offset + frame_size = output + data.size()
    // + margin, the least distance that ZSTD_decompressionMargin allows.
    if (tightest) // frame end exactly margin bytes above the decoded data
        target = output + data.size() + margin - (payload_offset + frame_size);
    uint8_t *moved_payload = fake::phys_at(target + payload_offset, payload.size());
    std::memcpy(moved_payload, payload.data(), payload.size());

    // The descriptor points at the moved copy, not at the vector, so the input really lies in the
    // area being written.
    kernel_payload p{moved_payload, static_cast<uint32_t>(payload.size()),
                     static_cast<uint32_t>(data.size()), k.footprint, k.relocation_window};
    area_ = kernel_output_size(p);
    EXPECT_EQ(unpack_kernel_payload(p, output, 0x1000000, record_error), 0xc43);
    // gtest evaluates the streamed reported[0] only when the expectation fails, so it is not read
    // while the list is empty.
    EXPECT_TRUE(reported.empty()) << reported[0];
    std::vector<uint8_t> expected = fixture::expected_output(k, 0x1000000, area_);
    std::vector<uint8_t> out = output_bytes(output);
    // Only the decoded bytes and the moved segments are compared: above them lies the moved image.
    size_t compared = data.size();
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + compared, expected.begin()));
}

// false places the image as init_size dictates, true at the tightest margin.
INSTANTIATE_TEST_SUITE_P(Placements, UnpackInPlace, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "TightestMargin" : "ImageInitSize"; });

} // namespace
