// The setup console: BIOS teletype plus, once configured, an early serial port; and the keyboard
// and clock routines of the video menu.
#include "bios.h"
#include "machine.h"
#include "setup.h"

extern "C" {
// Prints text through the BIOS teletype call and, once setup_serial_port_base is nonzero, sends
// the same bytes to a UART. setup_serial_console picks port and rate from the command line, trying
// earlyprintk before console, and serial_port_setup programs the chip and stores the base last,
// which switches the copying on. Port access goes through setup_port_io, so its hooks must be
// installed before a port is touched. The keyboard and clock routines wrap single BIOS calls,
// which kbd_wait_key combines into a wait with a time limit.
u32 setup_serial_port_base;
}

static const u32 serial_port_bases[2] = {0x3F8, 0x2F8};

constexpr u32 UART_BASE_CLOCK = 115200;
constexpr int DEFAULT_BAUD = 9600;

static u8 inb(u16 port) { return setup_port_io.in_byte(port); }
static void outb(u8 v, u16 port) { setup_port_io.out_byte(v, port); }

static void serial_putchar(int ch)
{
    u16 base = static_cast<u16>(setup_serial_port_base);
    // Bit 5 of the line status register says that the transmitter can take a byte. The count ends
    // the wait after 65535 polls, so a stuck UART slows printing but can't hang the boot; the byte
    // is written even then.
    for (u32 timeout = 0xFFFF; timeout && !(inb(base + 5) & 0x20); --timeout)
        cpu_pause();
    outb(static_cast<u8>(ch), base);
}

extern "C" void setup_putchar(int ch)
{
    // A bare line feed would not return to column 0, so the carriage return goes first, to the
    // screen and the serial line alike. The recursion is one level deep, as '\r' fails this test.
    if (ch == '\n')
        setup_putchar('\r');
    bios_register_set regs;
    bios_register_set_init(&regs);
    regs.bx = 0x0007;
    regs.cx = 0x0001;
    regs.ah = 0x0E;
    regs.al = static_cast<u8>(ch);
    bios_call(0x10, &regs, nullptr);
    if (setup_serial_port_base)
        serial_putchar(ch);
}

extern "C" void setup_puts(const char *s)
{
    while (*s)
        setup_putchar(*s++);
}

extern "C" void io_port_delay() { outb(0, 0x80); }

extern "C" void serial_port_setup(u16 port, int baud)
{
    // 8 data bits, no parity, one stop bit; then interrupts off, FIFO off, DTR and RTS raised.
    outb(0x03, port + 3);
    outb(0x00, port + 1);
    outb(0x00, port + 2);
    outb(0x03, port + 4);
    // A rate above the base clock would give divisor 0, which the UART takes as 65536 or not at
    // all; the fastest rate it can run is the nearest one.
    s32 divisor = baud > 0 ? static_cast<s32>(UART_BASE_CLOCK) / baud
                           : static_cast<s32>(UART_BASE_CLOCK) / DEFAULT_BAUD;
    if (divisor < 1)
        divisor = 1;
    // Bit 7 of the line control register turns the first two ports into the divisor latch. It must
    // be cleared again, or serial_putchar would write its characters into the divisor. For 9600
    // baud the divisor is 115200 / 9600 = 12: low byte 12, high byte 0.
    u8 c = inb(port + 3);
    outb(c | 0x80, port + 3);
    outb(divisor & 0xFF, port);
    outb((divisor >> 8) & 0xFF, port + 1);
    outb(c & 0x7F, port + 3);
    setup_serial_port_base = port;
}

static void parse_earlyprintk()
{
    char arg[32];
    if (setup_find_option("earlyprintk", arg, sizeof arg) <= 0)
        return;
    u32 port = 0;
    int pos = 0;
    char *end;
    if (!setup::strncmp(arg, "serial", 6)) {
        port = serial_port_bases[0];
        pos = 6;
    }
    bool port_given = false;
    // pos marks how much of the value is consumed. For "serial,ttyS1,115200" it goes from 6 to 7
    // here, to 12 after the port name and to 13 after the next comma, which gives port 0x2F8 and
    // 115200 baud.
    if (arg[pos] == ',' && pos == 6) {
        pos = 7;
        if (!setup::strncmp(arg + pos, "0x", 2)) {
            u32 p = static_cast<u32>(setup::simple_strtoull(arg + pos, &end, 16));
            if (p == 0 || end == arg + pos) {
                port = serial_port_bases[0];
            } else {
                port = p;
                pos = static_cast<int>(end - arg);
            }
            port_given = true;
        }
    } else if (arg[pos] == ',' && pos == 0) {
        pos = 1;
    }
    if (!port_given && !setup::strncmp(arg + pos, "ttyS", 4)) {
        port = serial_port_bases[arg[pos + 4] == '1' ? 1 : 0];
        pos += 5;
    }
    if (arg[pos] == ',')
        pos++;
    int baud = static_cast<int>(setup::simple_strtoull(arg + pos, &end, 0));
    if (end == arg + pos || baud == 0)
        baud = DEFAULT_BAUD;
    if (port)
        serial_port_setup(static_cast<u16>(port), baud);
}

static void parse_console_uart()
{
    char arg[64];
    if (setup_find_option("console", arg, sizeof arg) <= 0)
        return;
    const char *text;
    if (!setup::strncmp(arg, "uart8250,io,", 12))
        text = arg + 12;
    else if (!setup::strncmp(arg, "uart,io,", 8))
        text = arg + 8;
    else
        return;
    char *end;
    u16 port = static_cast<u16>(setup::simple_strtoull(text, &end, 0));
    if (!port)
        return;
    int baud;
    if (*end == ',') {
        baud = static_cast<int>(setup::simple_strtoull(end + 1, nullptr, 0));
        if (!baud)
            baud = DEFAULT_BAUD;
    } else {
        // With no rate given, the rate already programmed is kept: the latch is read while bit 7
        // is set, then line control is restored. A latch of 12 gives 115200 / 12 = 9600.
        u8 lcr = inb(port + 3);
        outb(lcr | 0x80, port + 3);
        u8 low = inb(port);
        u8 high = inb(port + 1);
        outb(lcr, port + 3);
        u32 divisor = high * 256u + low;
        // A latch that reads back 0 names no rate; take the one used where no rate is given.
        baud = divisor ? static_cast<int>(UART_BASE_CLOCK / divisor) : DEFAULT_BAUD;
    }
    serial_port_setup(port, baud);
}

extern "C" void setup_serial_console()
{
    if (!setup_cmdline_reachable())
        return;
    parse_earlyprintk();
    if (setup_serial_port_base)
        return;
    parse_console_uart();
}

extern "C" int kbd_key_ready()
{
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ah = 0x01;
    bios_call(0x16, &in, &out);
    // ZF set means that no key is waiting. This call leaves a waiting key in the buffer;
    // kbd_read_key removes it.
    return (out.eflags & EFLAGS_ZF) ? 0 : 1;
}

extern "C" int kbd_read_key()
{
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ah = 0x00;
    bios_call(0x16, &in, &out);
    return out.al;
}

extern "C" void kbd_flush()
{
    while (kbd_key_ready())
        kbd_read_key();
}

extern "C" int rtc_read_seconds()
{
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ah = 0x02;
    bios_call(0x1A, &in, &out);
    return out.dh;
}

extern "C" int kbd_wait_key()
{
    int t = rtc_read_seconds();
    // Counts changes of the clock's seconds value, so the step from 59 to 0 needs no special case.
    // The first change can come at once, so the wait lasts between 29 and 30 seconds.
    int n = 30;
    for (;;) {
        if (kbd_key_ready())
            return kbd_read_key();
        int s = rtc_read_seconds();
        if (s != t) {
            if (--n == 0)
                return 0;
        }
        t = s;
    }
}
