/*
 * Drives the boot console against a fake UART, a fake CRT controller and fake text memory, then
 * checks what arrived at each. Output starts in console_putstr and goes to the serial port if
 * serial_port_base is set and to the screen if it has a geometry. The number, error and setup
 * functions are checked by the same traces. The console's state is global, so the fixture resets
 * it before each test and a test enables just the outputs it needs.
 */
#include "console/console.h"
#include "fakes.h"
#include "port_io.h"

#include <gtest/gtest.h>

#include <kavon/boot_params.h>

#include <cstring>
#include <string>

namespace {

class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::phys_reset();
        // Clears current_boot_params as well, so the pointer is set after it.
        fake::install_ports();
        std::memset(&bp_, 0, sizeof(bp_));
        current_boot_params = &bp_;
    }
    void TearDown() override
    {
        current_boot_params = nullptr;
        fake::phys_reset();
    }

    // An 80x25 colour text screen whose cells hold 'x' with attribute 0x07, the whole 32 KiB
    // text buffer mapped and nothing beyond it.
    void screen(int cols = 80, int lines = 25)
    {
        // Mapping exactly the text buffer makes a stray access abort in phys_at() instead of
        // passing unnoticed.
        fake::phys_map(0xb8000, 0x8000);
        uint8_t *cells = fake::phys_at(0xb8000, 0x8000);
        for (int i = 0; i < 0x8000; i += 2)
            cells[i] = 'x', cells[i + 1] = 0x07;
        video_memory = 0xb8000;
        video_index_port = 0x3d4;
        screen_cols = cols;
        screen_lines = lines;
    }
    // A cell is two bytes, the character and then its attribute, so the index is doubled. At 80
    // columns, column 3 of row 2 is at (160 + 3) * 2 = 326.
    char cell(int x, int y) { return static_cast<char>(fake::phys_at(0xb8000)[(y * screen_cols + x) * 2]); }
    uint8_t attribute(int x, int y) { return fake::phys_at(0xb8000)[(y * screen_cols + x) * 2 + 1]; }
    // The cursor position is a cell number split over two CRTC registers, the high byte in 14 and
    // the low byte in 15.
    unsigned hardware_cursor() { return fake::bus.crtc[14] << 8 | fake::bus.crtc[15]; }

    boot_params bp_;
};

TEST_F(Console, SilentUntilConfigured)
{
    // The fixture leaves both the serial base and the screen size at zero, so not even a status
    // read may reach the bus.
    console_putstr("nothing");
    EXPECT_TRUE(fake::bus.log.empty());
}

TEST_F(Console, SerialSendsCarriageReturnBeforeLineFeed)
{
    serial_port_base = 0x3f8;
    console_putstr("a\nb");
    EXPECT_EQ(fake::bus.transmitted, "a\r\nb");
}

TEST_F(Console, TransmitterThatNeverEmptiesDelaysEachByteThenWritesIt)
{
    serial_port_base = 0x3f8;
    fake::bus.thre_ready = false;
    fake::relax_count = 0;
    console_putstr("ok");
    EXPECT_EQ(fake::bus.transmitted, "ok");
    // Each byte polls the line status up to 0xffff times, pausing after each poll, and is then
    // written anyway. A dead UART can slow the boot down but not hang it.
    EXPECT_EQ(fake::bus.lsr_reads, 2u * 0xffff);
    EXPECT_EQ(fake::relax_count, 2u * 0xffff);
}

TEST_F(Console, NullHooksAreNeverCalled)
{
    // Both outputs are configured, so serial bytes and the cursor update would each call a null
    // pointer if the hooks were not checked.
    port_io_hooks = {};
    serial_port_base = 0x3f8;
    screen();
    console_putstr("efi path\n"); // must not crash; the screen still gets the text
    EXPECT_EQ(cell(0, 0), 'e');
}

TEST_F(Console, ScreenWritesCharactersKeepsAttributesAndMovesTheCursor)
{
    screen();
    bp_.screen_info.orig_x = 3;
    bp_.screen_info.orig_y = 2;
    console_putstr("hi\r\tz");
    EXPECT_EQ(cell(3, 2), 'h');
    EXPECT_EQ(cell(5, 2), '\r'); // no control character but the line feed is interpreted
    EXPECT_EQ(cell(6, 2), '\t');
    EXPECT_EQ(attribute(3, 2), 0x07);
    // Five characters starting at column 3 end at column 8; CR and tab take one cell each like the
    // others.
    EXPECT_EQ(bp_.screen_info.orig_x, 8);
    EXPECT_EQ(bp_.screen_info.orig_y, 2);
    EXPECT_EQ(hardware_cursor(), 2u * 80 + 8);
}

TEST_F(Console, StringEndingAtTheLastColumnLeavesTheCursorOnTheNextRow)
{
    screen();
    // 'a' goes to column 78 and 'b' to 79, the last one. The wrap happens at once, not when the
    // next character arrives.
    bp_.screen_info.orig_x = 78;
    bp_.screen_info.orig_y = 4;
    console_putstr("ab");
    EXPECT_EQ(bp_.screen_info.orig_x, 0);
    EXPECT_EQ(bp_.screen_info.orig_y, 5);
    console_putstr("c");
    EXPECT_EQ(cell(0, 5), 'c');
}

TEST_F(Console, LineFeedOnTheLastRowScrolls)
{
    screen();
    // A marker that shows where row 1 ends up after the scroll.
    fake::phys_at(0xb8000 + 80 * 2)[0] = 'R'; // row 1, column 0
    bp_.screen_info.orig_x = 5;
    bp_.screen_info.orig_y = 24;
    console_putstr("L\n");
    EXPECT_EQ(cell(0, 0), 'R');   // row 1 moved up; row 0 is lost
    EXPECT_EQ(cell(5, 23), 'L');  // the last row moved up too
    // The freed row must be blanked with a visible attribute, or the old text would stay and new
    // text could not be seen.
    for (int x = 0; x < 80; ++x) {
        EXPECT_EQ(cell(x, 24), ' ');
        EXPECT_EQ(attribute(x, 24), 0x07);
    }
    EXPECT_EQ(bp_.screen_info.orig_x, 0);
    EXPECT_EQ(bp_.screen_info.orig_y, 24);
}

TEST_F(Console, EmptyStringStillPlacesTheHardwareCursor)
{
    screen();
    bp_.screen_info.orig_x = 7;
    bp_.screen_info.orig_y = 1;
    console_putstr("");
    // One row of 80 plus column 7.
    EXPECT_EQ(hardware_cursor(), 87u);
}

TEST_F(Console, GeometryAndCursorFromTheLoaderStayInsideTextMemory)
{
    // A row takes 510 bytes, so 64 rows fit into 32768 bytes and the last usable row is 63. A
    // write past the buffer aborts the test.
    screen(255, 255); // more than 32 KiB of cells: only the rows that fit are used
    bp_.screen_info.orig_x = 250;
    bp_.screen_info.orig_y = 250;
    console_putstr("edge\n\n");
    EXPECT_LT(bp_.screen_info.orig_y, 0x8000 / (2 * 255));
}

TEST_F(Console, NumbersPadToTheirMinimumDigits)
{
    serial_port_base = 0x3f8;
    // Expected with leading zeros up to 16 digits. The other calls pad to at most one digit, so 0
    // still prints as "0".
    console_puthex(0x1f);
    console_putstr(" ");
    console_putdec(0);
    console_putstr(" ");
    console_putnum(255, 2, 0);
    console_putstr(" ");
    console_putnum(0xffffffffffffffff, 10, 1);
    EXPECT_EQ(fake::bus.transmitted, "000000000000001f 0 11111111 18446744073709551615");
}

TEST_F(Console, BootErrorFramesTheMessageAndHalts)
{
    serial_port_base = 0x3f8;
    screen();
    auto halted = fake::run_until_halt([] { boot_error("Bad thing"); });
    ASSERT_TRUE(halted.has_value());
    EXPECT_EQ(*halted, "\r\n\r\nBad thing\r\n\r\n -- System halted");
    // The two line feeds before the message move it down to row 2.
    EXPECT_EQ(cell(0, 2), 'B');
}

TEST_F(Console, FatalPrintfDropsOneTrailingLineFeed)
{
    serial_port_base = 0x3f8;
    auto halted = fake::run_until_halt([] { boot_fatal_printf("Failed at %#llx: %d\n", 0x1000ull, -5); });
    ASSERT_TRUE(halted.has_value());
    EXPECT_EQ(*halted, fake::fatal_transcript("Failed at 0x1000: -5"));
    std::string longer(2000, 'y');
    // The transcript accumulates, so the first message has to go before the second is compared.
    fake::bus.transmitted.clear();
    halted = fake::run_until_halt([&] { boot_fatal_printf("%s", longer.c_str()); });
    // Text that is too long is cut to 1023 characters, and the closing frame is still printed.
    EXPECT_EQ(*halted, fake::fatal_transcript(std::string(1023, 'y')));
}

TEST_F(Console, SerialSetupProgramsTheUartAndClampsTheDivisor)
{
    serial_port_setup(0x3f8, 38400);
    // 8 data bits, no parity, one stop bit. Bit 7 is clear again, so later writes to the base port
    // send data instead of changing the divisor.
    EXPECT_EQ(fake::bus.lcr, 0x03);
    EXPECT_EQ(fake::bus.ier, 0x00);
    EXPECT_EQ(fake::bus.fcr, 0x00);
    EXPECT_EQ(fake::bus.mcr, 0x03);
    // 115200 / 38400 = 3.
    EXPECT_EQ(fake::bus.dll, 3);
    EXPECT_EQ(fake::bus.dlm, 0);
    EXPECT_EQ(serial_port_base, 0x3f8);
    // 115200 / 230400 is 0 in integer division, which is why a lower limit is needed.
    serial_port_setup(0x3f8, 230400); // above the UART clock: divisor 1, never 0
    EXPECT_EQ(fake::bus.dll, 1);
    EXPECT_EQ(fake::bus.dlm, 0);
    serial_port_setup(0x3f8, 1); // 115200 does not fit 16 bits
    EXPECT_EQ(fake::bus.dll, 0xff);
    EXPECT_EQ(fake::bus.dlm, 0xff);
    EXPECT_EQ(fake::bus.lcr, 0x03);
}

// The command-line forms of the serial console.
struct console_case {
    const char *cmdline;
    int port;       // 0: none configured
    int divisor;    // 115200 / rate
    // The default 12 is 9600 baud. It matters for the forms that name no rate, where it is read
    // back from the UART.
    int preset_divisor = 0x0c; // what the UART's latch holds before
};

class ConsoleSetup : public Console, public ::testing::WithParamInterface<console_case> {};

TEST_P(ConsoleSetup, ChoosesPortAndRate)
{
    const console_case &c = GetParam();
    // The fake UART sits at the expected port, so choosing a different one hits an unexpected port
    // and fails the test.
    fake::install_ports(c.port ? static_cast<uint16_t>(c.port) : 0x3f8);
    current_boot_params = &bp_;
    fake::bus.dll = static_cast<uint8_t>(c.preset_divisor);
    fake::bus.dlm = static_cast<uint8_t>(c.preset_divisor >> 8);
    // The boot parameters hold only the address of this string, so it has to live until the setup
    // has returned.
    std::string line = c.cmdline;
    uint64_t address = reinterpret_cast<uint64_t>(line.c_str());
    // The address is split into a low and a high half, since a string in the test process may lie
    // above 4 GiB.
    bp_.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
    bp_.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);

    boot_console_setup();

    EXPECT_EQ(serial_port_base, c.port);
    if (c.port) {
        EXPECT_EQ(fake::bus.dll | fake::bus.dlm << 8, c.divisor);
        EXPECT_EQ(fake::bus.lcr, 0x03);
    } else {
        // A command line without a usable serial console must not touch the hardware at all.
        EXPECT_TRUE(fake::bus.log.empty());
    }
}

// A missing or unusable port falls back to 0x3f8 and a missing rate to 9600, divisor 12. A serial
// earlyprintk wins over console=, while earlyprintk=vga leaves the choice to console=. A console=
// form with an unusable port configures nothing.
INSTANTIATE_TEST_SUITE_P(
    Forms, ConsoleSetup,
    ::testing::Values(
        console_case{"earlyprintk=serial", 0x3f8, 12},
        console_case{"quiet earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        console_case{"earlyprintk=ttyS0,38400", 0x3f8, 3},
        console_case{"earlyprintk=serial,0x3e8,115200", 0x3e8, 1},
        console_case{"console=uart8250,io,0x3f8,115200", 0x3f8, 1},
        console_case{"console=uart,io,0x2f8", 0x2f8, 2, 2},       // rate read back from the UART
        console_case{"console=uart,io,0x2f8", 0x2f8, 12, 0},      // latch 0: no rate, 9600
        console_case{"earlyprintk=serial,0x0", 0x3f8, 12},        // port and rate both fall back
        console_case{"earlyprintk=serial,ttyS2", 0x3f8, 12},
        console_case{"earlyprintk=vga console=uart,io,0x3f8,57600", 0x3f8, 2},
        console_case{"earlyprintk=ttyS1 console=uart,io,0x3f8,57600", 0x2f8, 12},
        console_case{"earlyprintk=ttyS", 0x3f8, 12},
        console_case{"earlyprintk=,ttyS1,0x4b00", 0x2f8, 6},      // hexadecimal rate 19200
        console_case{"console=uart,io,abc", 0, 0},
        console_case{"console=tty0", 0, 0},
        console_case{"root=/dev/sda", 0, 0}));

TEST_F(Console, ReadBackRestoresTheLineControlExactly)
{
    fake::install_ports(0x2f8);
    current_boot_params = &bp_;
    // Differs from the 0x03 that setup programs, so the log shows whether the old value is
    // restored. Setting bit 7 turns 0x1b into 0x9b.
    fake::bus.lcr = 0x1b;
    fake::bus.dll = 3;
    std::string line = "console=uart,io,0x2f8";
    uint64_t address = reinterpret_cast<uint64_t>(line.c_str());
    bp_.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
    bp_.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
    boot_console_setup();
    // The read-back: lcr read, DLAB set, latch read, then exactly 0x1b written back.
    std::vector<std::string> expected{"in 2fb", "out 2fb 9b", "in 2f8", "in 2f9", "out 2fb 1b"};
    // Stops here on a short log, because the next line takes five entries without checking.
    ASSERT_GE(fake::bus.log.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(fake::bus.log.begin(), fake::bus.log.begin() + 5), expected);
    EXPECT_EQ(fake::bus.dll, 3); // 38400 kept
}

} // namespace
