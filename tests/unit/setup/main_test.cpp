// The main sequence: header copy, the old command-line protocol, the heap, and the order of the
// BIOS calls against a fake BIOS with a call log.
#include <cstring>

#include <gtest/gtest.h>

#include "cpu_check.h"
#include "fake_machine.h"

namespace {

// ALL_WORD0 goes into EDX of CPUID leaf 1, LM into EDX of leaf 0x80000001, where bit 29 reports
// long mode.
constexpr u32 ALL_WORD0 = 0x07008161, LM = 1u << 29;

// Fills the header inside the segment, where a loader would leave it. setup_boot_params stays zero
// until the program copies the header, so tests change fields here before they start it.
void load_header(fake_machine &m)
{
    setup_header &h = m.loaded_header();
    h.boot_flag = 0xAA55;
    h.header = 0x53726448;
    h.version = 0x020F;
    h.setup_move_size = 0x8000;
    h.code32_start = 0x100000;
    h.loadflags = 0x81;
    h.heap_end_ptr = 0xFE00;
    h.vid_mode = 0xFFFF;
}

TEST(SetupMain, RegisterSetInit)
{
    fake_machine m;
    m.fs = 0x1234;
    m.gs = 0x5678;
    bios_register_set r;
    // Garbage first, so a field the initialiser forgets shows up as 0xAB bytes instead of passing
    // as zero.
    std::memset(&r, 0xAB, sizeof r);
    bios_register_set_init(&r);
    // Bit 0 is carry: a call that the BIOS ignores then reads as failed.
    EXPECT_EQ(r.eflags, 1u);
    EXPECT_EQ(r.ds, fake_machine::SEGMENT);
    EXPECT_EQ(r.es, fake_machine::SEGMENT);
    EXPECT_EQ(r.fs, 0x1234);
    EXPECT_EQ(r.gs, 0x5678);
    // The OR is zero only if each of the eight registers is.
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp | r.esp_slot, 0u);
}

TEST(SetupMain, HeaderIsCopiedWithTheLoadersFields)
{
    fake_machine m;
    load_header(m);
    m.loaded_header().type_of_loader = 0xB0;
    m.loaded_header().ramdisk_image = 0x7000000;
    setup_boot_params_from_header();
    EXPECT_EQ(std::memcmp(&setup_boot_params.hdr, &m.loaded_header(), sizeof(setup_header)), 0);
    EXPECT_EQ(setup_boot_params.sentinel, 0);
}

struct old_protocol_case {
    u32 cmd_line_ptr;
    u16 magic, offset, setup_move_size;
    u32 expect;
};

class OldCommandLine : public ::testing::TestWithParam<old_protocol_case> {};

TEST_P(OldCommandLine, Pointer)
{
    fake_machine m;
    load_header(m);
    const old_protocol_case &c = GetParam();
    m.loaded_header().cmd_line_ptr = c.cmd_line_ptr;
    m.loaded_header().setup_move_size = c.setup_move_size;
    // The old protocol keeps its magic at offset 0x20 of the segment and the command line's offset
    // at 0x22.
    std::memcpy(m.segment() + 0x20, &c.magic, 2);
    std::memcpy(m.segment() + 0x22, &c.offset, 2);
    setup_boot_params_from_header();
    EXPECT_EQ(setup_boot_params.hdr.cmd_line_ptr, c.expect);
}

// An offset below setup_move_size is taken relative to the program's segment, 0x10000 + 0x7FFF. At
// 0x8000 it is no longer below, so the base becomes 0x90000 and the result 0x98000. A wrong magic
// leaves 0, and a pointer already in the header wins over the old fields.
INSTANTIATE_TEST_SUITE_P(Table, OldCommandLine,
                         ::testing::Values(old_protocol_case{0, 0xA33F, 0x8000, 0x8000, 0x98000},
                                           old_protocol_case{0, 0xA33F, 0x7FFF, 0x8000, 0x10000 + 0x7FFF},
                                           old_protocol_case{0, 0xA33E, 0x7FFF, 0x8000, 0},
                                           old_protocol_case{0x20000, 0xA33F, 0x7FFF, 0x8000, 0x20000}));

struct heap_case {
    u8 loadflags;
    u16 heap_end_ptr;
    u32 sp;
    u32 heap_end;
};

class Heap : public ::testing::TestWithParam<heap_case> {};

void run_setup_main(fake_machine &m)
{
    // Prints the screen on failure, since an unexpected halt usually explains itself there.
    EXPECT_EQ(run_until_stop([] { setup_main(); }), machine_stop::jumped) << m.screen;
}

// A 64-bit processor with every required bit and an A20 line that is already on.
void good_machine(fake_machine &m)
{
    load_header(m);
    m.give_cpu("GenuineIntel", 6, 0x55, ALL_WORD0, LM);
    m.a20 = true;
}

TEST_P(Heap, End)
{
    fake_machine m;
    good_machine(m);
    const heap_case &c = GetParam();
    m.loaded_header().loadflags = c.loadflags;
    m.loaded_header().heap_end_ptr = c.heap_end_ptr;
    m.sp = c.sp;
    m.set_cmdline("quiet");
    m.screen.clear();
    run_setup_main(m);
    EXPECT_EQ(setup_heap_end, c.heap_end);
    // The warning must appear exactly when bit 7 of loadflags is clear, so both directions are
    // checked by one comparison.
    EXPECT_EQ(m.screen.find("WARNING: Ancient bootloader, some functionality may be limited!\r\n") !=
                  std::string::npos,
              !(c.loadflags & 0x80));
}

// The expected end is the smaller of heap_end_ptr + 0x200 and sp - 0x400. In the first row 0x9000
// meets 0x8E00 and the stack wins; in the second 0x5200 is lower. With the flag clear the end
// stays at setup_end, an empty heap.
INSTANTIATE_TEST_SUITE_P(Table, Heap,
                         ::testing::Values(heap_case{0x81, 0x9000 - 0x200, 0x9200, 0x8E00},
                                           heap_case{0x81, 0x5000, 0x9200, 0x5200},
                                           // QEMU's loader: 0xfe00 + 0x200 is 0x10000, which 16 bits
                                           // would wrap to 0 and leave no heap.
                                           heap_case{0x81, 0xFE00, 0xFFF0, 0xFBF0},
                                           heap_case{0x01, 0xFE00, 0xFFF0, 0x5A00}));

TEST(SetupMain, HeapTakeRoundsToEvenOffsets)
{
    fake_machine m;
    // An odd cursor is rounded up before the take, 0x5A01 to 0x5A02, but not after it: three bytes
    // later it is 0x5A05, leaving 0xFB bytes.
    setup_heap_cursor = 0x5A01;
    setup_heap_end = 0x5B00;
    EXPECT_EQ(setup_heap_take(3), 0x5A02u);
    EXPECT_EQ(setup_heap_cursor, 0x5A05u);
    EXPECT_EQ(setup_heap_room(), 0x5B00 - 0x5A05);
}

TEST(SetupMain, CallSequence)
{
    fake_machine m;
    good_machine(m);
    m.set_cmdline("edd=skip quiet");
    m.service(0x16, 0x02, [](const bios_register_set &, bios_register_set &out) { out.al = 0x20; });
    // The answer repeats the signature in EAX, and carry has to be cleared for the call to count.
    // EDX comes back as 3, which must reach perf_level below.
    m.service(0x15, 0xE9, [](const bios_register_set &in, bios_register_set &out) {
        EXPECT_EQ(in.ax, 0xE980);
        EXPECT_EQ(in.edx, 0x47534943u);
        out.eflags &= ~EFLAGS_CF;
        out.eax = 0x47534943;
        out.ebx = 1;
        out.ecx = 2;
        out.edx = 3;
    });
    run_setup_main(m);

    // Everything but the teletype, in order.
    std::vector<std::pair<u8, u16>> seen;
    // Teletype calls depend on the messages printed, so they are left out of the order check.
    for (const auto &c : m.calls)
        if (!(c.intno == 0x10 && c.in.ah == 0x0E))
            seen.push_back({c.intno, c.in.ax});
    // E820h appears once because no handler is registered for it: carry stays set and the probe
    // goes on to the older calls.
    std::vector<std::pair<u8, u16>> want = {{0x15, 0xEC00}, {0x15, 0xE820}, {0x15, 0xE801}, {0x15, 0x8800},
                                            {0x16, 0x0200}, {0x16, 0x0305}, {0x15, 0xE980}};
    // "edd=skip" drops the sector reads, so each drive number contributes just the extension
    // check.
    for (int d = 0; d < 16; d++)
        want.push_back({0x13, 0x4100});
    // The video step: the current mode, the VGA and VESA probes (a BIOS without either), mode 3
    // for "normal", no EDID from a BIOS without VBE, the new mode and the screen put back.
    for (u16 ax : {0x0300, 0x0F00, 0x1200, 0x4F00, 0x0F00, 0x0003, 0x0300, 0x0F00, 0x0200, 0x0300})
        want.push_back({0x10, ax});
    // Compares length as well as order, so an extra BIOS call fails the test too.
    EXPECT_EQ(seen, want);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0xFFFF);
    EXPECT_EQ(m.calls_to(0x15, 0xEC)[0].in.bx, 2);
    EXPECT_EQ(m.calls_to(0x16, 0x03)[0].in.bx, 0);
    EXPECT_EQ(setup_boot_params.kbd_status, 0x20);
    EXPECT_EQ(setup_boot_params.ist_info.signature, 0x47534943u);
    EXPECT_EQ(setup_boot_params.ist_info.perf_level, 3u);
    EXPECT_EQ(m.screen, "");
    EXPECT_EQ(m.jump_target, 0x100000u);
    // The address handed over is linear: segment times 16 plus offset. Asking for the offset again
    // is fine, as setup_offset_of() repeats its earlier answer for a known object.
    EXPECT_EQ(m.jump_boot_params, fake_machine::SEGMENT * 16u + setup_offset_of(&setup_boot_params));
}

TEST(SetupMain, NoCommandLinePrintsTheEarlyConsoleLine)
{
    fake_machine m;
    good_machine(m);
    run_setup_main(m);
    // No line: "debug" and "quiet" both count as present.
    EXPECT_EQ(m.screen, "early console in setup code\r\n");
    EXPECT_EQ(setup_boot_params.ist_info.signature, 0u); // the BIOS lacks the call
}

TEST(SetupMain, UnreachableCommandLineIsNotRead)
{
    fake_machine m;
    good_machine(m);
    // 1 MiB is the first address counted as out of reach. It goes into the loaded header, because
    // the copy in setup_boot_params is overwritten when the program starts.
    m.loaded_header().cmd_line_ptr = 0x100000;
    run_setup_main(m);
    EXPECT_EQ(m.screen, "early console in setup code\r\n");
}

TEST(SetupMain, DebugWordPrintsTheLine)
{
    fake_machine m;
    good_machine(m);
    // "debug" without "quiet" is what brings the line up.
    m.set_cmdline("edd=off debug");
    run_setup_main(m);
    EXPECT_EQ(m.screen, "early console in setup code\r\n");
}

TEST(SetupMain, RefusedProcessorHaltsBeforeAskingAnythingElse)
{
    fake_machine m;
    load_header(m);
    // Family 6 without the long mode bit, hence the i686 in the message.
    m.give_cpu("GenuineIntel", 6, 1, ALL_WORD0, 0);
    // The serial console must receive the same text as the screen, and "quiet" must not hide an
    // error that stops the boot.
    m.set_cmdline("earlyprintk=serial quiet");
    EXPECT_EQ(run_until_stop([] { setup_main(); }), machine_stop::halted);
    const std::string want = "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
                             "Unable to boot - please use a kernel appropriate for your CPU.\r\n";
    EXPECT_EQ(m.screen, want);
    EXPECT_EQ(m.serial, want);
    // The halt comes before the memory and disk probes, so neither may have left a call in the
    // log.
    EXPECT_TRUE(m.calls_to(0x15, 0xE8).empty());
    EXPECT_TRUE(m.calls_to(0x13, 0x41).empty());
}

} // namespace
