/*
 * Runs decompressor_main from start to finish against fake memory and ports, with the platform
 * steps replaced by stubs that write their names to a log. The unpacker itself is real, so a run
 * yields an entry address and a filled output area, or a halt transcript. Tests steer a run
 * through the steps variables, the boot_params block and the payload set before run(), then check
 * the log, the globals that decompressor_main leaves behind and the output bytes. All of that
 * state is global, so SetUp has to reset it before each test.
 */
#include "coco/tdx.h"
#include "coco/unaccepted_memory.h"
#include "console/console.h"
#include "unpack/boot_heap.h"
#include "fakes.h"
#include "kernel_fixture.h"
#include "later_steps.h"
#include "port_io.h"

#include <gtest/gtest.h>

#include <kavon/boot_params.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" u64 decompressor_main(boot_params *bp, u64 output);

// The later steps of the main flow, recorded.
namespace steps {
// The stubs append here in call order, so comparing the whole vector checks both which steps ran
// and their sequence.
std::vector<std::string> log;
u64 rsdp = 0;
u64 choose_output = 0, choose_virt = 0; // 0: leave as given
bool unaccepted_table = false;
// Filled only by the accept stub, so these have meaning only after a run with unaccepted_table
// set.
u64 accepted_start = 0, accepted_size = 0;
bool output_untouched_at_accept = false;
} // namespace steps

// Defined here so that a test can preset the count that decompressor_main reports.
u32 early_nmi_tally;

// The logged text depends on whether the default port hooks are already in place, which turns the
// order of the two steps into something the log comparison can see.
extern "C" void detect_tdx_guest()
{
    steps::log.push_back(port_io_hooks.in_byte == port_in_byte ? "tdx after defaults" : "tdx before defaults");
}
extern "C" u64 find_rsdp_address() { return steps::log.push_back("rsdp"), steps::rsdp; }
// Logs the sizes it is given and checks that the input is the payload frame. A zero in steps keeps
// the caller's placement; anything else overrides it through the pointers, as the real choice
// would.
extern "C" void choose_load_addresses(u64 input, u64 input_size, u64 *output, u64 image_size, u64 *virt_addr)
{
    steps::log.push_back("choose " + std::to_string(input_size) + " " + std::to_string(image_size));
    EXPECT_EQ(input, reinterpret_cast<u64>(fake::payload.frame));
    if (steps::choose_output)
        *output = steps::choose_output;
    if (steps::choose_virt)
        *virt_addr = steps::choose_virt;
}
extern "C" bool find_unaccepted_memory_table() { return steps::log.push_back("find table"), steps::unaccepted_table; }
// Looks at the first output byte at the moment of the call. Unpacking puts the ELF magic byte 0x7f
// there first, so a zero shows that nothing had been decoded yet. The range must be mapped, or
// phys_at fails the test.
extern "C" void unaccepted_range_accept(u64 start, u64 size)
{
    steps::log.push_back("accept");
    steps::accepted_start = start;
    steps::accepted_size = size;
    steps::output_untouched_at_accept = fake::phys_at(start, 4)[0] == 0;
}
extern "C" void retire_boot_exceptions() { steps::log.push_back("retire"); }

namespace {

// Gives each test a zeroed boot_params and a freshly compressed standard kernel. fake::payload
// points into frame_, so a test may change its bytes in place but must not resize it. Tests map
// the output area themselves, because its address varies.
class DecompressorMain : public ::testing::Test {
protected:
    void SetUp() override
    {
        steps::log.clear();
        steps::rsdp = 0xe0000;
        steps::choose_output = steps::choose_virt = 0;
        steps::unaccepted_table = false;
        early_nmi_tally = 0;
        fake::phys_reset();
        fake::install_ports();
        port_io_hooks = {}; // as the image starts: decompressor_main installs them
        // A zero heap start lets a test see that decompressor_main set the heap up itself.
        boot_heap_start = boot_heap_end = boot_heap_cursor = 0;
        boot_heap_live_count = 0;
        std::memset(&bp_, 0, sizeof(bp_));
        kernel_ = fixture::standard_kernel();
        data_ = fixture::decoded(kernel_);
        frame_ = fixture::compress(data_);
        fake::payload = fixture::describe(frame_, kernel_, static_cast<uint32_t>(data_.size()));
        area_ = kernel_output_size(fake::payload);
        command_line("earlyprintk=serial,ttyS0,115200");
    }
    void TearDown() override
    {
        // current_boot_params still points at bp_, which dies with the fixture.
        current_boot_params = nullptr;
        fake::phys_reset();
    }
    // The line lives in the binary's own data, below 4 GiB like a loader's, so that the clean-up
    // of a block with the sentinel set (which clears ext_cmd_line_ptr) keeps it.
    void command_line(const std::string &line)
    {
        static char buffer[256];
        ASSERT_LT(line.size(), sizeof(buffer));
        std::strcpy(buffer, line.c_str());
        uint64_t a = reinterpret_cast<uint64_t>(buffer);
        ASSERT_LT(a, 0x100000000u);
        bp_.hdr.cmd_line_ptr = static_cast<uint32_t>(a);
        bp_.ext_cmd_line_ptr = static_cast<uint32_t>(a >> 32);
    }
    // Runs decompressor_main; the entry address, or the halt transcript.
    std::pair<u64, std::optional<std::string>> run(u64 output = 0x1000000)
    {
        // Stays 0 when the run halts, because control then leaves decompressor_main before the
        // assignment.
        u64 entry = 0;
        auto halted = fake::run_until_halt([&] { entry = decompressor_main(&bp_, output); });
        return {entry, halted};
    }

    boot_params bp_;
    fixture::kernel_image kernel_;
    std::vector<uint8_t> data_, frame_;
    uint64_t area_ = 0;
};

// Covers the plain path: nothing overrides the placement and no unaccepted table is found, so
// "accept" must be absent from the log. The entry is the output address plus 0xc43, the offset of
// the ELF entry 0x1000c43 from the link base.
TEST_F(DecompressorMain, RunsTheStepsInOrderAndReturnsTheEntry)
{
    fake::phys_map(0x1000000, area_);
    bp_.hdr.loadflags = LOADFLAG_LOADED_HIGH | LOADFLAG_KASLR;
    auto [entry, halted] = run();
    ASSERT_FALSE(halted.has_value()) << *halted;
    EXPECT_EQ(entry, 0x1000000u + 0xc43);
    EXPECT_EQ(steps::log, (std::vector<std::string>{"tdx after defaults", "rsdp",
                                                    "choose " + std::to_string(frame_.size()) + " " + std::to_string(area_),
                                                    "find table", "retire"}));
    EXPECT_EQ(bp_.hdr.loadflags, LOADFLAG_LOADED_HIGH); // the randomisation sets bit 1 again itself
    EXPECT_EQ(bp_.acpi_rsdp_addr, 0xe0000u);
    EXPECT_EQ(current_boot_params, &bp_);
    EXPECT_EQ(serial_port_base, 0x3f8);
    EXPECT_EQ(fake::bus.transmitted, ""); // nothing to say after a quiet unpack
    EXPECT_NE(boot_heap_start, 0u);
    EXPECT_EQ(boot_heap_end, boot_heap_start + boot_heap_size);
    std::vector<uint8_t> out(fake::phys_at(0x1000000, area_), fake::phys_at(0x1000000, area_) + area_);
    EXPECT_EQ(out, fixture::expected_output(kernel_, 0x1000000, area_));
}

// Chooses different physical and virtual bases to show what each one controls. The entry and the
// bytes' location follow the output 0x8000000, while the relocated values follow virt 0x5000000, a
// delta of 0x4000000.
TEST_F(DecompressorMain, RelocatesForThePlacementChosen)
{
    steps::choose_output = 0x8000000;
    steps::choose_virt = 0x5000000;
    fake::phys_map(0x8000000, area_);
    auto [entry, halted] = run();
    ASSERT_FALSE(halted.has_value()) << *halted;
    EXPECT_EQ(entry, 0x8000000u + 0xc43);
    std::vector<uint8_t> out(fake::phys_at(0x8000000, area_), fake::phys_at(0x8000000, area_) + area_);
    EXPECT_EQ(out, fixture::expected_output(kernel_, 0x5000000, area_));
}

struct encryption_case {
    const char *cmdline; // nullptr: no command line
    bool was_set;
    bool set;
};

class MemEncrypt : public DecompressorMain, public ::testing::WithParamInterface<encryption_case> {};

// The flag is preset from was_set, so the cases without a mem_encrypt word show that it keeps its
// earlier value, set or clear. When both words appear, the last one wins.
TEST_P(MemEncrypt, LaterWordDecides)
{
    const encryption_case &c = GetParam();
    fake::phys_map(0x1000000, area_);
    if (c.cmdline)
        command_line(c.cmdline);
    else
        bp_.hdr.cmd_line_ptr = bp_.ext_cmd_line_ptr = 0;
    bp_.hdr.xloadflags = c.was_set ? XLOADFLAG_MEM_ENCRYPTION : 0;
    auto [entry, halted] = run();
    ASSERT_FALSE(halted.has_value());
    EXPECT_EQ((bp_.hdr.xloadflags & XLOADFLAG_MEM_ENCRYPTION) != 0, c.set);
}

INSTANTIATE_TEST_SUITE_P(Words, MemEncrypt,
                         ::testing::Values(encryption_case{"mem_encrypt=off mem_encrypt=on", false, true},
                                           encryption_case{"mem_encrypt=on mem_encrypt=off", false, false},
                                           encryption_case{"mem_encrypt=on", false, true},
                                           encryption_case{"quiet", false, false},
                                           encryption_case{"quiet", true, true},
                                           encryption_case{nullptr, false, false}));

// The second run reuses the same block and mapped output; only the video globals matter there, and
// they must be recomputed from the new mode rather than kept from the first run.
TEST_F(DecompressorMain, TextModeSevenIsMonochrome)
{
    fake::phys_map(0x1000000, area_);
    bp_.screen_info.orig_video_mode = 7;
    bp_.screen_info.orig_video_cols = 80;
    auto [entry, halted] = run();
    ASSERT_FALSE(halted.has_value());
    EXPECT_EQ(video_memory, 0xb0000u);
    EXPECT_EQ(video_index_port, 0x3b4);
    EXPECT_EQ(screen_cols, 80);
    EXPECT_EQ(screen_lines, 0); // no rows: nothing is drawn
    bp_.screen_info.orig_video_mode = 3;
    run();
    EXPECT_EQ(video_memory, 0xb8000u);
    EXPECT_EQ(video_index_port, 0x3d4);
}

// A non-zero sentinel means the block was not cleared by the loader: stray bytes such as edid_info
// must go, while the setup header has to survive.
TEST_F(DecompressorMain, SentinelCleansTheBlock)
{
    fake::phys_map(0x1000000, area_);
    bp_.sentinel = 0xff;
    bp_.edid_info[5] = 0x42;
    bp_.hdr.setup_sects = 0x27;
    auto [entry, halted] = run();
    ASSERT_FALSE(halted.has_value());
    EXPECT_EQ(bp_.sentinel, 0);
    EXPECT_EQ(bp_.edid_info[5], 0);
    EXPECT_EQ(bp_.hdr.setup_sects, 0x27);
}

struct destination_case {
    const char *name;
    u64 output, virt;
    const char *fatal; // nullptr: accepted
};

class Destination : public DecompressorMain, public ::testing::WithParamInterface<destination_case> {};

// A bad placement must halt before the accept stub runs. The table is reported as present in every
// case, so a missing "accept" in the log comes from the check and not from an absent table.
TEST_P(Destination, ChecksBeforeAnythingIsAcceptedOrWritten)
{
    const destination_case &c = GetParam();
    steps::choose_output = c.output;
    steps::choose_virt = c.virt;
    steps::unaccepted_table = true;
    // Mapping starts at the 2 MiB boundary below the output and has 2 MiB to spare. A misaligned
    // output such as 0x1001000 is therefore still backed by memory, and the halt can only come
    // from the check itself.
    fake::phys_map(c.output & ~u64{0x1fffff}, area_ + 0x200000);
    auto [entry, halted] = run();
    if (!c.fatal) {
        EXPECT_FALSE(halted.has_value()) << *halted;
        return;
    }
    ASSERT_TRUE(halted.has_value());
    EXPECT_EQ(*halted, fake::fatal_transcript(c.fatal));
    EXPECT_EQ(std::count(steps::log.begin(), steps::log.end(), "accept"), 0);
    EXPECT_EQ(fake::phys_at(c.output & ~u64{0x1fffff})[0], 0);
}

// The standard kernel's area is 2 MiB (one unit).
INSTANTIATE_TEST_SUITE_P(
    Checks, Destination,
    ::testing::Values(
        destination_case{"PhysicalOnlyPageAligned", 0x1001000, 0x1000000,
                         "Destination physical address inappropriately aligned"},
        destination_case{"VirtualMisaligned", 0x1000000, 0x1100000,
                         "Destination virtual address inappropriately aligned"},
        destination_case{"EndsExactlyAtOneGiB", 0x1000000, 0x40000000 - 0x200000, nullptr},
        destination_case{"BeyondTheMappingArea", 0x1000000, 0x40000000,
                         "Destination virtual address is beyond the kernel mapping area"}),
    [](const auto &info) { return std::string(info.param.name); });

// The accepted range must equal the full output area, not just the decoded size, since the kernel
// also uses the space above its file data.
TEST_F(DecompressorMain, AcceptsTheWholeDestinationBeforeWritingIt)
{
    steps::unaccepted_table = true;
    fake::phys_map(0x1000000, area_);
    auto [entry, halted] = run();
    ASSERT_FALSE(halted.has_value());
    EXPECT_EQ(steps::accepted_start, 0x1000000u);
    EXPECT_EQ(steps::accepted_size, area_);
    EXPECT_TRUE(steps::output_untouched_at_accept);
}

// The exact transcript also shows that the newline goes out as a carriage return and line feed.
TEST_F(DecompressorMain, ReportsEarlyNmis)
{
    fake::phys_map(0x1000000, area_);
    early_nmi_tally = 3;
    auto [entry, halted] = run();
    ASSERT_FALSE(halted.has_value());
    EXPECT_EQ(fake::bus.transmitted, "Spurious early NMIs ignored: 3\r\n");
}

TEST_F(DecompressorMain, UnpackFailureHalts)
{
    fake::phys_map(0x1000000, area_);
    // The payload descriptor points at these bytes, so the damage reaches the unpacker without
    // rebuilding it.
    frame_[0] ^= 0xff;
    auto [entry, halted] = run();
    ASSERT_TRUE(halted.has_value());
    EXPECT_EQ(*halted, fake::fatal_transcript("Input is not in the ZSTD format (wrong magic bytes)"));
    EXPECT_EQ(std::count(steps::log.begin(), steps::log.end(), "retire"), 0);
}

} // namespace
