/*
 * Builds boot images from linked setup and protected-mode pieces plus a compressed payload, and
 * checks the result against the symbols of those pieces. The fixture loads a valid set of inputs;
 * one test reads the finished header back, and the refusal table spoils one input per row and
 * expects a named problem and no output. Separate tests cover the init_size arithmetic and the
 * making of the payload from a kernel file. Throughout, an empty string from the builder means
 * success.
 */
#include "file_io.h"
#include "image_builder.h"
#include "image_records.h"
#include "init_size.h"
#include "payload.h"

#include <gtest/gtest.h>

#include <kavon/boot_params.h>

#include <cstring>

namespace {

// GoogleTest makes a new fixture for each test, so an edit to in_ in one refusal case can't reach
// the next.
class ImageBuilder : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(image::read_file(STANDIN_SETUP, bytes));
        ASSERT_EQ(image::read_linked_piece(bytes, in_.setup), "");
        ASSERT_TRUE(image::read_file(STANDIN_PM, bytes));
        ASSERT_EQ(image::read_linked_piece(bytes, in_.protected_mode), "");
        ASSERT_TRUE(image::read_file(STANDIN_PAYLOAD, in_.payload));
        in_.version_text = "6.12-test";
    }
    image::build_inputs in_;
};

// Copies the value out because header fields may lie at unaligned offsets. There is no range
// check: off plus the size of T must lie within b.
template <class T> T at(const std::vector<uint8_t> &b, size_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

TEST_F(ImageBuilder, ComputedFieldsFollowThePieces)
{
    std::vector<uint8_t> file;
    image::layout l;
    ASSERT_EQ(image::build_image(in_, file, l), "");
    setup_header h = at<setup_header>(file, SETUP_HEADER_OFFSET);
    EXPECT_EQ(l.setup_size, 0x5000u);
    // 0x5000 bytes are 0x28 sectors of 512 bytes, and the field leaves out the boot sector, hence
    // 0x27.
    EXPECT_EQ(h.setup_sects, 0x27);
    // syssize counts 16-byte units, so everything after the setup part must be a multiple of 16
    // bytes long.
    EXPECT_EQ(h.syssize * 16u, file.size() - 0x5000);
    EXPECT_EQ(h.payload_offset, *in_.protected_mode.symbol("compressed_payload"));
    EXPECT_EQ(h.payload_length, in_.payload.size());
    EXPECT_EQ(h.handover_offset, *in_.protected_mode.symbol("firmware32_handover_entry"));
    EXPECT_EQ(h.kernel_info_offset, *in_.protected_mode.symbol("kernel_info"));
    // The header stores the text's offset less 0x200, so it is added back here and in the next
    // check.
    EXPECT_EQ(h.kernel_version + 0x200u, *in_.setup.symbol("kernel_version_text"));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(file.data() + h.kernel_version + 0x200)), "6.12-test");
    // Summing the finished file again must give the stored value, so the checksum can't depend on
    // its own field.
    EXPECT_EQ(at<uint32_t>(file, image::pe_checksum_offset), image::pe_checksum(file));

    // init_size: the kernel core's area, and the frame of the moved copy ending at least zstd's
    // margin above the decoded data.
    EXPECT_EQ(h.init_size, l.init_size);
    // The protected-mode code carries its own copy of init_size, which must be patched together
    // with the header's.
    EXPECT_EQ(at<uint32_t>(file, 0x5000 + *in_.protected_mode.symbol("image_init_size")), h.init_size);
    EXPECT_EQ(h.init_size % 0x1000, 0u);
    EXPECT_GE(h.init_size, l.needed_size);
    // The last 4 bytes of the payload are the decompressed size, not part of the zstd frame.
    uint64_t frame_end = h.payload_offset + h.payload_length - 4;
    // The image is moved to the top of the init_size area, so it starts at init_size -
    // image_memory_size. Decoding in place needs the frame to end at least the margin above the
    // output's end, or output would overwrite input still to be read.
    EXPECT_GE(h.init_size - l.image_memory_size + frame_end, uint64_t{l.decompressed_size} + l.margin);
}

// The first sum is 0x49fd34, which rounds up to 0x4a0000 and exceeds the needed 0x200000. The
// second comes to 0x37c6000 after rounding, below the needed 0x3800000, so the needed size is the
// answer.
TEST(InitSize, InPlaceMarginDecidesWhenTheImageIsLarge)
{
    // Needed area small, image large: the moved copy must still leave the margin.
    EXPECT_EQ(init_size_for({0x200000, 0x180000, 0x20000, 0x400000, 0x1002cc}),
              (0x180000 + 0x20000 + 0x400000 - 0x1002cc + 0xfff) & ~0xfffull);
    // Needed area large: it decides.
    EXPECT_EQ(init_size_for({0x3800000, 0x36f84e0, 0x30000, 0xbeb000, 0xb4e000}), 0x3800000u);
}

// edit is a plain function pointer, so the lambdas in the table can't capture anything. problem is
// a part of the expected message, not the whole.
struct refusal {
    const char *name;
    void (*edit)(image::build_inputs &in);
    const char *problem;
};

class ImageBuilderRefusals : public ImageBuilder, public ::testing::WithParamInterface<refusal> {};

TEST_P(ImageBuilderRefusals, NamesTheProblem)
{
    // SetUp has already loaded valid inputs, so the edit is the one thing that can cause the
    // refusal.
    GetParam().edit(in_);
    std::vector<uint8_t> file;
    image::layout l;
    std::string problem = image::build_image(in_, file, l);
    EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
    // A refused build must leave no partial image behind.
    EXPECT_TRUE(file.empty());
}

void poke32(std::vector<uint8_t> &b, uint64_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// Each row breaks one agreement between the inputs. PayloadNotCarried, for example, flips a bit in
// the separate payload while the copy linked into the protected-mode piece stays as it was;
// Handover64NotAfter32 shifts one entry by 16, so the two are no longer 0x200 apart.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ImageBuilderRefusals,
    ::testing::Values(
        refusal{"MissingEntry", [](image::build_inputs &in) { in.protected_mode.symbols.erase("efi_pe_image_entry"); },
                "has no symbol efi_pe_image_entry"},
        refusal{"Handover64NotAfter32",
                [](image::build_inputs &in) { in.protected_mode.symbols["efi_handover64_entry"] += 16; },
                "0x200 after"},
        refusal{"PayloadNotCarried", [](image::build_inputs &in) { in.payload[10] ^= 1; },
                "does not carry this payload"},
        refusal{"SizeConstantWrong",
                [](image::build_inputs &in) {
                    // The constant lives in the linked bytes at the symbol's offset, so the bytes
                    // are changed and not the symbol.
                    poke32(in.protected_mode.bytes, *in.protected_mode.symbol("decompressed_image_size"), 12345);
                },
                "does not match the payload"},
        refusal{"KernelInfoNotFree",
                [](image::build_inputs &in) { in.protected_mode.bytes[*in.protected_mode.symbol("kernel_info")] = 1; },
                "kernel_info must be 20 free bytes"},
        refusal{"TailMarkerWrong",
                [](image::build_inputs &in) { in.setup.bytes[*in.setup.symbol("setup_tail_marker")] = 0; },
                "setup_tail_marker"},
        refusal{"VersionTooLong", [](image::build_inputs &in) { in.version_text.assign(0x100, 'v'); },
                "version text does not fit"},
        refusal{"HeaderSpaceUsed", [](image::build_inputs &in) { in.setup.bytes[0x100] = 1; },
                "[0, 0x1f1)"},
        refusal{"OwnHeaderWithoutSignature", [](image::build_inputs &in) { in.setup.bytes[0x1f2] = 1; },
                "own header lacks"},
        refusal{"RelocatedHeadBeforeThePayloadEnd",
                [](image::build_inputs &in) { in.protected_mode.symbols["relocated_head"] = 0x210; },
                "relocated_head lies before the end of the payload"},
        refusal{"EntryInData",
                [](image::build_inputs &in) {
                    // The symbol still exists but now points at the start of the data, so the
                    // range check has to catch it, not the missing-symbol check.
                    in.protected_mode.symbols["firmware32_pe_entry"] = *in.protected_mode.symbol("_data");
                },
                "outside the code"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Payload, OneChecksummedFrameWithoutContentSizeAndItsFigures)
{
    std::vector<uint8_t> kernel;
    ASSERT_TRUE(image::read_file(STANDIN_KERNEL, kernel));
    image::payload_build p;
    ASSERT_EQ(image::build_payload(kernel, 3, p), "");
    // The zstd frame magic, read as a little-endian word.
    EXPECT_EQ(at<uint32_t>(p.payload, 0), 0xfd2fb528u);
    EXPECT_EQ(p.payload[4], 0x04); // frame header descriptor: checksum, no content size, no dictionary
    // The size follows the frame as a 4-byte trailer, since the frame header doesn't carry it.
    EXPECT_EQ(at<uint32_t>(p.payload, p.payload.size() - 4), p.decompressed_size);
    std::string s = image::payload_assembly(p, "/x/payload.bin");
    for (const char *name : {"compressed_payload:", "compressed_image_size:", "decompressed_image_size:",
                             "kernel_core_footprint:", "kernel_core_relocation_window:", ".incbin \"/x/payload.bin\""})
        EXPECT_NE(s.find(name), std::string::npos) << name;
}

TEST(Payload, RefusesAKernelWithoutRelocationRecords)
{
    std::vector<uint8_t> kernel;
    ASSERT_TRUE(image::read_file(STANDIN_KERNEL, kernel));
    uint16_t none = 0;
    // Offset 60 of a 64-bit ELF header is e_shnum. With a count of zero no relocation sections can
    // be found, and the message must name the linker option that keeps them.
    std::memcpy(kernel.data() + 60, &none, 2); // no section headers
    image::payload_build p;
    EXPECT_NE(image::build_payload(kernel, 3, p).find("--emit-relocs"), std::string::npos);
}

} // namespace
