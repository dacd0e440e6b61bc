// The setup console: formatter, serial-port options, command-line lookups, keyboard wait.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fake_machine.h"

namespace {

// Turns variable arguments into the va_list that the formatter takes. Results of 256 characters or
// more would be cut to fit the buffer.
std::string format(const char *fmt, ...)
{
    char buf[256];
    va_list args;
    va_start(args, fmt);
    setup_vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

TEST(SetupPrintf, Conversions)
{
    fake_machine m;
    EXPECT_EQ(format("%d:%d ", 3, 20), "3:20 ");
    EXPECT_EQ(format("%03X", 0xF00), "F00");
    EXPECT_EQ(format("%4dx%-7s", 80, "25"), "  80x25     ");
    EXPECT_EQ(format("%p", reinterpret_cast<void *>(0x1234)), "00001234");
    EXPECT_EQ(format("%#x", 255), "0xff");
    EXPECT_EQ(format("%#o", 8), "010");
    EXPECT_EQ(format("%-5c|", 'a'), "a    |");
    EXPECT_EQ(format("%5c", 'a'), "    a");
    EXPECT_EQ(format("%5s", "ab"), "   ab");
    EXPECT_EQ(format("%.1s", "ab"), "a");
    // An unknown conversion is copied through as it stands, and so is a lone % at the end of the
    // format.
    EXPECT_EQ(format("%q"), "%q");
    EXPECT_EQ(format("100%"), "100%");
    EXPECT_EQ(format("%d %i %u", -5, -1, 4000000000u), "-5 -1 4000000000");
    EXPECT_EQ(format("%+d % d %05d %-4d|", 7, 7, -42, 3), "+7  7 -0042 3   |");
    // The h modifier keeps the low 16 bits: 0x1FFFF becomes 0xFFFF, which is -1 signed and 65535
    // unsigned.
    EXPECT_EQ(format("%hd %hu %hx", 0x1FFFF, 0x1FFFF, 0xABCD1234), "-1 65535 1234");
    EXPECT_EQ(format("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |");
    // A negative width argument means left-justify, so -3 acts like %-3d.
    EXPECT_EQ(format("%*d|", -3, 9), "9  |");
    // Zero with precision 0 still prints one digit here, whereas the C standard prints nothing for
    // it.
    EXPECT_EQ(format("%.3d %.0d %.*d", 5, 0, 2, 7), "005 0 07");
    EXPECT_EQ(format("%o %X %x", 8, 0xBEEF, 0xBEEF), "10 BEEF beef");
    EXPECT_EQ(format("%%"), "%");
    int n = -1;
    format("abc%n", &n);
    EXPECT_EQ(n, 3);
}

// setup_printf has no buffer to overrun or cut: a long text reaches the console whole. The
// buffer formatter stores what fits.
TEST(SetupPrintf, LongOutputIsWholeAndBufferOutputIsBounded)
{
    fake_machine m;
    std::string long_text(3000, 'x');
    int n = setup_printf("%s%s", long_text.c_str(), "tail");
    EXPECT_EQ(n, 3004);
    EXPECT_EQ(m.screen, long_text + "tail");

    char small[8];
    std::memset(small, '#', sizeof small);
    va_list none{};
    // The return value is the 3 characters stored, not the 6 the whole text would need, as C's
    // vsnprintf returns. small[4] is the first byte beyond the given size and has to keep its
    // fill.
    EXPECT_EQ(setup_vsnprintf(small, 4, "abcdef", none), 3);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(small[4], '#');
}

TEST(SetupConsole, LineFeedGetsCarriageReturnOnScreenAndSerial)
{
    fake_machine m;
    setup_serial_port_base = 0x3F8;
    setup_puts("a\nb");
    EXPECT_EQ(m.screen, "a\r\nb");
    EXPECT_EQ(m.serial, "a\r\nb");
    auto c = m.calls_to(0x10, 0x0E);
    // Three characters become four BIOS teletype calls because of the added carriage return. In
    // bx, 0x0007 selects page 0 and colour 7.
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].in.bx, 0x0007);
    EXPECT_EQ(c[0].in.cx, 1);
}

TEST(SetupConsole, SerialWaitIsBounded)
{
    fake_machine m;
    m.port_in[0x3F8 + 5] = [] { return u8{0}; }; // transmitter never empty
    setup_serial_port_base = 0x3F8;
    setup_putchar('z');
    // The line status port is polled 0xFFFF times, after which the byte is sent anyway, so a dead
    // port slows output but doesn't hang it.
    EXPECT_EQ(m.port_log(0x3F8 + 5).size(), 0xFFFFu);
    EXPECT_EQ(m.serial, "z");
}

struct serial_case {
    const char *cmdline;
    u16 port;
    int divisor; // -1: no port set up
};

class SerialOptions : public ::testing::TestWithParam<serial_case> {};

// Works out the divisor by replaying the logged port writes. Bit 7 of the line control register
// (base + 3) opens the latch, and only while it is open do the base and base + 1 hold divisor
// bytes instead of data and interrupt settings. A later write replaces an earlier one, and a log
// without latch writes gives 0, which no table entry expects.
u32 programmed_divisor(const fake_machine &m, u16 port)
{
    // The two bytes written to the base and base + 1 while the latch was open.
    u32 low = 0, high = 0;
    bool latch = false;
    for (const auto &p : m.ports) {
        if (!p.write)
            continue;
        if (p.port == port + 3)
            latch = p.value & 0x80;
        else if (latch && p.port == port)
            low = p.value;
        else if (latch && p.port == port + 1)
            high = p.value;
    }
    return high << 8 | low;
}

TEST_P(SerialOptions, PortAndRate)
{
    fake_machine m;
    m.port_in[0x2F8 + 3] = [] { return u8{0x03}; };
    m.port_in[0x3F8 + 3] = [] { return u8{0x03}; };
    // A UART at 0x2f8 whose latch holds divisor 12 (9600 baud); 0x2e8's reads back 0.
    bool latch = false;
    // Follows the latch bit so that a read of 0x2f8 returns the divisor only while the latch is
    // open, as on a real UART.
    m.port_out = [&](u16 port, u8 v) {
        if (port == 0x2F8 + 3)
            latch = v & 0x80;
    };
    m.port_in[0x2F8] = [&] { return u8{latch ? u8{12} : u8{0}}; };
    m.port_in[0x2F9] = [] { return u8{0}; };
    m.port_in[0x2E8] = [] { return u8{0}; };
    m.port_in[0x2E9] = [] { return u8{0}; };
    m.port_in[0x2E8 + 3] = [] { return u8{0x03}; };
    m.set_cmdline(GetParam().cmdline);
    setup_serial_console();
    // Without a chosen port the setup may read ports but must not write to one.
    if (GetParam().divisor < 0) {
        EXPECT_EQ(setup_serial_port_base, 0u);
        for (const auto &p : m.ports)
            EXPECT_FALSE(p.write) << "port " << std::hex << p.port << " touched";
        return;
    }
    EXPECT_EQ(setup_serial_port_base, GetParam().port);
    EXPECT_EQ(programmed_divisor(m, GetParam().port), static_cast<u32>(GetParam().divisor));
}

// The divisor is 115200 / rate: 57600 gives 2, 38400 gives 3, and a missing or zero rate means
// 9600, so 12. When earlyprintk= yields a port it wins over console=, which counts only in its
// uart forms with a readable address. An unknown unit such as ttyS7 falls back to 0x3f8.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialOptions,
    ::testing::Values(serial_case{"earlyprintk=serial", 0x3F8, 12},
                      serial_case{"earlyprintk=serial,ttyS1,115200", 0x2F8, 1},
                      serial_case{"earlyprintk=serial,0x2e8,57600", 0x2E8, 2},
                      // The port 0 falls back to 0x3f8 and the rate is read from the port text.
                      serial_case{"earlyprintk=serial,0x0,57600", 0x3F8, 12},
                      serial_case{"earlyprintk=ttyS0", 0x3F8, 12},
                      serial_case{"earlyprintk=ttyS7", 0x3F8, 12},
                      serial_case{"earlyprintk=ttyS0,38400", 0x3F8, 3},
                      serial_case{"earlyprintk=,ttyS1,19200", 0x2F8, 6},
                      serial_case{"earlyprintk=vga console=uart8250,io,0x3f8,115200", 0x3F8, 1},
                      serial_case{"earlyprintk=ttyS1 console=uart,io,0x3f8,57600", 0x2F8, 12},
                      serial_case{"console=uart,io,0x2f8", 0x2F8, 12},
                      serial_case{"console=uart,io,0x2f8,0", 0x2F8, 12},
                      serial_case{"console=ttyS0,115200", 0, -1},
                      serial_case{"console=uart,io,xyz", 0, -1},
                      serial_case{"quiet", 0, -1},
                      // Rates the UART can't divide down to stay at its fastest, never divisor 0.
                      serial_case{"earlyprintk=serial,ttyS0,230400", 0x3F8, 1},
                      serial_case{"earlyprintk=serial,ttyS0,4294967295", 0x3F8, 12},
                      // A latch that reads back 0 gives the default rate instead of a division by 0.
                      serial_case{"console=uart,io,0x2e8", 0x2E8, 12}));

TEST(SetupConsole, ConsoleWithoutRateRestoresLineControlExactly)
{
    fake_machine m;
    // 0x1B has the latch bit clear but differs from the usual 0x03, so the log shows whether the
    // old value is really put back: 0x1B | 0x80 is 0x9B, then 0x1B again.
    m.port_in[0x2F8 + 3] = [] { return u8{0x1B}; };
    m.set_cmdline("console=uart,io,0x2f8");
    setup_serial_console();
    auto lcr = m.port_log(0x2F8 + 3);
    // read, latch on, restore, then serial_port_setup's own sequence.
    ASSERT_GE(lcr.size(), 3u);
    EXPECT_EQ(lcr[0], (port_access{0x2FB, 0x1B, false, 1}));
    EXPECT_EQ(lcr[1], (port_access{0x2FB, 0x9B, true, 1}));
    EXPECT_EQ(lcr[2], (port_access{0x2FB, 0x1B, true, 1}));
}

TEST(SetupConsole, UnreachableCommandLineLeavesSerialOff)
{
    fake_machine m;
    // 0x100000 is the first address past the low megabyte. The command line is then not read, so
    // no port is touched.
    setup_boot_params.hdr.cmd_line_ptr = 0x100000;
    setup_serial_console();
    EXPECT_EQ(setup_serial_port_base, 0u);
    EXPECT_TRUE(m.ports.empty());
}

TEST(SetupCmdline, ValueLookup)
{
    fake_machine m;
    char buf[16];
    m.put_string(0x20000, "acpi_rsdp=1 acpi_rsdp=2");
    // The last occurrence wins, and the result is the length of its value.
    EXPECT_EQ(cmdline_find_option(0x20000, "acpi_rsdp", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "2");
    m.put_string(0x20000, "console=ttyS0");
    // The full length 5 is returned though only three characters and the NUL fit, so a caller can
    // detect the cut by comparing it with the buffer size.
    EXPECT_EQ(cmdline_find_option(0x20000, "console", buf, 4), 5);
    EXPECT_STREQ(buf, "tty");
    m.put_string(0x20000, "nokaslr");
    // A bare word without = is not a value: the result is -1 and the buffer is emptied. The empty
    // value in edd= below gives 0 instead.
    EXPECT_EQ(cmdline_find_option(0x20000, "nokaslr", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    m.put_string(0x20000, "edd= quiet");
    EXPECT_EQ(cmdline_find_option(0x20000, "edd", buf, sizeof buf), 0);
    EXPECT_EQ(cmdline_find_option(0, "edd", buf, sizeof buf), -1);
}

// A match returns its position counted from 1: in "quiet nokaslr" the word starts at offset 6, so
// 7. Zero means not found, which includes a longer word with the same beginning, and -1 means
// there is no command line.
TEST(SetupCmdline, WordLookup)
{
    fake_machine m;
    m.put_string(0x20000, "nokaslr");
    EXPECT_EQ(cmdline_find_option_bool(0x20000, "nokaslr"), 1);
    m.put_string(0x20000, "quiet nokaslr");
    EXPECT_EQ(cmdline_find_option_bool(0x20000, "nokaslr"), 7);
    m.put_string(0x20000, "nokaslrx");
    EXPECT_EQ(cmdline_find_option_bool(0x20000, "nokaslr"), 0);
    EXPECT_EQ(cmdline_find_option_bool(0, "nokaslr"), -1);
}

TEST(SetupCmdline, WindowEndsAtTheSegmentLimit)
{
    fake_machine m;
    // A line at ...8 read through segment 0x2000 stops 65528 bytes in; the words there are cut.
    const u32 at = 0x20008;
    // The window is 0x10000 - 8 = 65528 bytes. Here debug occupies offsets 65523 to 65527, so the
    // space that would end the word lies just outside and the word doesn't match.
    std::string line(65528 - 6, 'a');
    line[0] = ' ';
    line += " debug quiet";
    m.put_string(at, line);
    EXPECT_EQ(cmdline_find_option_bool(at, "debug"), 0);
    // Here debug starts at offset 65520 and its closing space at 65525 is still inside the window,
    // so the result is 65520 + 1.
    std::string fits(65528 - 8, ' ');
    fits += "debug ";
    m.put_string(at, fits);
    EXPECT_EQ(cmdline_find_option_bool(at, "debug"), 65528 - 8 + 1);
}

TEST(SetupKeyboard, WaitKeyTimesOutAfterThirtySecondChanges)
{
    fake_machine m;
    int reads = 0;
    m.service(0x1A, 0x02, [&](const bios_register_set &, bios_register_set &out) {
        // The first read sets the starting second, and each change then takes three more. The 30th
        // change is therefore seen on read 1 + 30 * 3 = 91.
        out.dh = static_cast<u8>(reads++ / 3); // the seconds change every third read
        out.eflags &= ~EFLAGS_CF;
    });
    // A set zero flag from this service means that no key is waiting. The blocking read, function
    // 0, must not be called in that case, as it would wait for a key.
    m.service(0x16, 0x01, [](const bios_register_set &, bios_register_set &out) { out.eflags |= EFLAGS_ZF; });
    EXPECT_EQ(kbd_wait_key(), 0);
    EXPECT_EQ(reads, 1 + 30 * 3);
    EXPECT_TRUE(m.calls_to(0x16, 0x00).empty());
}

TEST(SetupKeyboard, WaitKeyReturnsTheKey)
{
    fake_machine m;
    int polls = 0;
    // The clock handler doesn't advance the seconds, so the wait ends through the key, which the
    // tenth poll reports.
    m.service(0x1A, 0x02, [](const bios_register_set &, bios_register_set &) {});
    m.service(0x16, 0x01, [&](const bios_register_set &, bios_register_set &out) {
        if (++polls < 10)
            out.eflags |= EFLAGS_ZF;
        else
            out.eflags &= ~EFLAGS_ZF;
    });
    m.service(0x16, 0x00, [](const bios_register_set &, bios_register_set &out) { out.al = 'k'; });
    EXPECT_EQ(kbd_wait_key(), 'k');
}

} // namespace
