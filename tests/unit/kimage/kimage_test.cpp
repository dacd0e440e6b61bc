#include "fakes.h"
#include "kernel_elf.h"
#include "kernel_fixture.h"
#include "payload.h"
#include "unpack/unpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

// A file that can't be opened is recorded as a failure, but the function goes on and returns an
// empty vector.
std::vector<uint8_t> read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stand-in's symbols, from its own symbol table.
std::map<std::string, uint64_t> symbols_of(const kimage::kernel_elf &k)
{
    std::map<std::string, uint64_t> out;
    for (const auto &sh : k.sections) {
        if (sh.type != elf::sht_symtab)
            continue;
        // In a symbol table section, link is the index of the section with its names, and each
        // symbol's name is a byte offset into that section.
        const auto &strtab = k.sections.at(sh.link);
        for (uint64_t off = 0; off + sizeof(elf::symbol) <= sh.size; off += sizeof(elf::symbol)) {
            elf::symbol sym;
            // Copied out because the file bytes needn't be aligned for a symbol structure.
            std::memcpy(&sym, k.bytes.data() + sh.offset + off, sizeof(sym));
            out[reinterpret_cast<const char *>(k.bytes.data() + strtab.offset + sym.name)] = sym.value;
        }
    }
    return out;
}

// The lists store the low 32 bits of an address. For the top 2 GiB, where the kernel code model
// places symbols, nothing is lost: 0xffffffff81234567 becomes 0x81234567, and sign extension
// brings it back.
uint32_t entry_for(uint64_t vaddr) { return static_cast<uint32_t>(vaddr); }

class KernelImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kimage::parse(read_file(KIMAGE_FIXTURE), k_), "");
        sym_ = symbols_of(k_);
    }
    kimage::kernel_elf k_;
    std::map<std::string, uint64_t> sym_;
};

TEST_F(KernelImage, StandInPassesTheChecksAndIsMeasured)
{
    EXPECT_EQ(kimage::check_segments(k_), "");
    kimage::figures f;
    ASSERT_EQ(kimage::measure(k_, f), "");
    EXPECT_EQ(f.entry_offset, sym_["kernel_entry_point"] - kimage::text_virtual);
    EXPECT_EQ(f.relocation_window, sym_["bss_start"] - kimage::text_virtual);
    // The zero-initialised counter array is the last thing in the image, so the footprint ends 16
    // * 8 = 128 bytes after its start.
    EXPECT_EQ(f.footprint, sym_["counter"] + sizeof(long) * 16 - kimage::text_virtual);
}

TEST_F(KernelImage, ListsHoldEverySiteThatMovesAndNoOther)
{
    kimage::figures f;
    kimage::relocation_lists lists;
    ASSERT_EQ(kimage::measure(k_, f), "");
    ASSERT_EQ(kimage::collect_relocations(k_, f, lists), "");
    // The per-CPU template lies right after .data in physical memory, linked at 0.
    uint64_t percpu_phys_offset = 0x400000;
    // percpu_ptr is a 64-bit address too, but it names the per-CPU template, which doesn't move,
    // so it must not be listed. percpu_self lies inside the template and has a small link address;
    // its site is given by where the template is loaded, 0x400000 past the start of the image.
    EXPECT_EQ(lists.add64, (std::vector<uint32_t>{entry_for(sym_["table_ptr"]),
                                                  entry_for(kimage::text_virtual + percpu_phys_offset +
                                                            sym_["percpu_self"])}));
    // The site_ labels stand right after the 4-byte field they mark, so the field starts at label
    // - 4.
    EXPECT_EQ(lists.inverse32, std::vector<uint32_t>{entry_for(sym_["site_inverse"] - 4)});
    ASSERT_EQ(lists.add32.size(), 3u); // two in the entry, one in table_address
    EXPECT_EQ(lists.add32[0], entry_for(sym_["site_add32_a"] - 4));
    EXPECT_EQ(lists.add32[1], entry_for(sym_["site_add32_b"] - 4));
    // The compiler decides where the immediate sits inside table_address, so only a lower bound
    // can be checked.
    EXPECT_GT(lists.add32[2], entry_for(sym_["table_address"]));
}

// Takes a little-endian value of up to 8 bytes; v starts at 0 so that the upper bytes of a shorter
// one are clear.
uint64_t load(const uint8_t *p, int width)
{
    uint64_t v = 0;
    std::memcpy(&v, p, width);
    return v;
}

// The build's chain on the stand-in: the payload tool's frame, unpacked by the boot path's own
// code at another physical and virtual base; each kind of site must then point where the moved
// kernel has the thing it names.
TEST_F(KernelImage, UnpackedAtAnotherBaseEverySiteFollowsTheKernel)
{
    kimage::figures f;
    kimage::relocation_lists lists;
    ASSERT_EQ(kimage::measure(k_, f), "");
    ASSERT_EQ(kimage::collect_relocations(k_, f, lists), "");
    // The payload exactly as kavon-mkpayload makes it: stripped ELF, lists, one frame, trailer.
    image::payload_build built;
    ASSERT_EQ(image::build_payload(k_.bytes, 3, built), "");
    EXPECT_EQ(built.figures.footprint, f.footprint);
    EXPECT_LT(built.decompressed_size, k_.bytes.size()); // symbols and relocation records left out
    const std::vector<uint8_t> &frame = built.payload;
    // The payload points into built, which has to stay alive until the unpacking is done.
    kernel_payload p{frame.data(), static_cast<uint32_t>(frame.size()), built.decompressed_size,
                     static_cast<uint32_t>(f.footprint), static_cast<uint32_t>(f.relocation_window)};

    // The two shifts differ on purpose. Physical memory moves by 0x5000000 - 0x1000000 = 0x4000000
    // and virtual addresses by 0x2a00000, so code that mixed them up would give wrong values
    // below.
    const uint64_t output = 0x5000000, delta = 0x2a00000;
    fake::phys_reset();
    fake::serial_console_on_bus();
    fake::phys_map(output, kernel_output_size(p));
    // The start value can't be mistaken for an entry offset, so a result that was never assigned
    // shows up.
    s64 entry = -2;
    auto halted = fake::run_until_halt([&] { entry = unpack_kernel_payload(p, output, 0x1000000 + delta, nullptr); });
    ASSERT_FALSE(halted.has_value()) << *halted;
    EXPECT_EQ(entry, static_cast<s64>(f.entry_offset));

    // Finds the unpacked byte for a link-time address: its distance from text_virtual is also its
    // distance from output.
    auto at = [&](uint64_t vaddr) { return fake::phys_at(output + vaddr - kimage::text_virtual); };
    const uint64_t table = sym_["table"];
    // table_ptr was linked to &table[2], 16 bytes into the table, and has to keep that distance
    // after the move.
    EXPECT_EQ(load(at(sym_["table_ptr"]), 8), table + 16 + delta);
    EXPECT_EQ(load(at(sym_["percpu_ptr"]), 8), sym_["percpu_value"]); // per-CPU offsets stay
    EXPECT_EQ(load(at(kimage::text_virtual + 0x400000 + sym_["percpu_self"]), 8), table + delta);
    EXPECT_EQ(load(at(sym_["site_add32_a"] - 4), 4), static_cast<uint32_t>(table + delta));
    EXPECT_EQ(load(at(sym_["site_add32_b"] - 4), 4), static_cast<uint32_t>(table + 8 + delta));
    // The moved code still reaches the per-CPU template at its fixed address.
    uint32_t disp = static_cast<uint32_t>(load(at(sym_["site_inverse"] - 4), 4));
    // The instruction moved by delta and its target didn't, so the stored displacement must have
    // shrunk by delta. Adding it to the moved end of the field gives the link-time target again;
    // the comparison is modulo 2^32.
    EXPECT_EQ(static_cast<uint32_t>(sym_["site_inverse"] + delta + static_cast<int32_t>(disp)),
              static_cast<uint32_t>(sym_["percpu_value"]));
    // PC-relative references between moving addresses are left alone.
    uint32_t rel = static_cast<uint32_t>(load(at(sym_["site_none"] - 4), 4));
    // Here site and target moved together, so the link-time addresses still agree without delta.
    EXPECT_EQ(static_cast<uint32_t>(sym_["site_none"] + static_cast<int32_t>(rel)), static_cast<uint32_t>(table));
    fake::phys_reset();
}

// Images the runtime could not unpack safely are refused at build time.
struct refusal_case {
    // Becomes the suffix of the test's name, so it may hold only characters that googletest
    // accepts there.
    const char *name;
    void (*edit)(kimage::kernel_elf &k);
    const char *problem; // a part of the message
};

class KernelImageRefusals : public KernelImage, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(KernelImageRefusals, NamesWhatIsWrong)
{
    const refusal_case &c = GetParam();
    c.edit(k_);
    // The steps run in order and the first message is kept. If all three accept the edited image,
    // problem stays empty and the search below fails the test.
    std::string problem = kimage::check_segments(k_);
    kimage::figures f;
    kimage::relocation_lists lists;
    if (problem.empty())
        problem = kimage::measure(k_, f);
    if (problem.empty())
        problem = kimage::collect_relocations(k_, f, lists);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
}

// Each edit changes the parsed headers in memory, and SetUp parses the file anew for each case, so
// the edits don't add up.
INSTANTIATE_TEST_SUITE_P(
    Rules, KernelImageRefusals,
    ::testing::Values(
        refusal_case{"Misaligned", [](kimage::kernel_elf &k) { k.phdrs[1].align = 0x1000; },
                     "not a multiple of 2 MiB"},
        refusal_case{"OutOfOrder", [](kimage::kernel_elf &k) { std::swap(k.phdrs[0], k.phdrs[1]); },
                     "loadable segment 1: not above the previous segment"},
        refusal_case{"Overlapping", [](kimage::kernel_elf &k) { k.phdrs[1].paddr = k.phdrs[0].paddr + 0x10; },
                     "not above the previous segment"},
        refusal_case{"DestinationAboveFileOffset", [](kimage::kernel_elf &k) { k.phdrs[1].paddr = 0x1000000 + 0x500000; },
                     "above its file offset"},
        refusal_case{"BelowLinkAddress", [](kimage::kernel_elf &k) { k.phdrs[0].paddr = 0xe00000; },
                     "below the link address"},
        refusal_case{"EntryOutside", [](kimage::kernel_elf &k) { k.header.entry = 0x9000000; },
                     "entry point"},
        refusal_case{"NoEmitRelocs", [](kimage::kernel_elf &k) { k.sections.clear(); },
                     "--emit-relocs"}),
    [](const auto &info) { return std::string(info.param.name); });

// This image must pass the segment checks and the measuring, so that the refusal can come only
// from collecting the relocations.
TEST(KernelImageLateSite, SiteAfterTheZeroInitialisedDataIsRefused)
{
    kimage::kernel_elf k;
    ASSERT_EQ(kimage::parse(read_file(KIMAGE_FIXTURE_LATE), k), "");
    ASSERT_EQ(kimage::check_segments(k), "");
    kimage::figures f;
    kimage::relocation_lists lists;
    ASSERT_EQ(kimage::measure(k, f), "");
    EXPECT_NE(kimage::collect_relocations(k, f, lists).find("outside the relocation window"), std::string::npos);
}

TEST(KernelImageParse, RefusesTruncatedAndForeignFiles)
{
    kimage::kernel_elf k;
    std::vector<uint8_t> bytes = read_file(KIMAGE_FIXTURE);
    // 0x100 bytes hold the 64-byte ELF header and the first 56-byte program headers but not the
    // contents of segment 0, so the parser gets as far as the segment's bounds.
    EXPECT_EQ(kimage::parse(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 0x100), k),
              "loadable segment 0 outside the file");
    std::vector<uint8_t> foreign = bytes;
    // Byte 18 is the low byte of the machine field in the ELF header.
    foreign[18] = 3; // EM_386
    EXPECT_EQ(kimage::parse(foreign, k), "not an x86-64 ELF64 little-endian executable");
    EXPECT_EQ(kimage::parse({0x7f, 'E', 'L'}, k), "not an ELF file");
}

} // namespace
