// Set-up side of the decompressor console: the early serial port from "earlyprintk" or
// "console", and the formatted fatal error.
#include "console/console.h"

#include "port_io.h"

#include <kavon/bootlib/cmdline.h>
#include <kavon/bootlib/printf.h>
#include <kavon/bootlib/string.h>

namespace {

constexpr int default_baud = 9600;
constexpr int uart_clock_baud = 115200;
constexpr u32 standard_serial_bases[2] = {0x3f8, 0x2f8};

constexpr u8 uart_ier = 1, uart_fcr = 2, uart_lcr = 3, uart_mcr = 4;
constexpr u8 lcr_dlab = 0x80;

// The 1024-byte buffer of boot_fatal_printf (zero-initialised data).
char fatal_message[1024];

bool starts_with(const char *s, const char *prefix, size_t n) { return strncmp(s, prefix, n) == 0; }

// A rate written after the port: any base by prefix; no digits, or 0, means the default.
int parse_baud(const char *s)
{
    char *end;
    u64 value = simple_strtoull(s, &end, 0);
    if (end == s || static_cast<u32>(value) == 0)
        return default_baud;
    return static_cast<int>(value);
}

// The "earlyprintk" forms: serial, serial,0xPORT, serial,ttySn, ttySn, each with an optional
// ",rate". Returns the port chosen, 0 for none.
int parse_earlyprintk(const char *v, int &baud)
{
    int port = 0;
    int pos;
    bool tty_allowed = true;
    if (starts_with(v, "serial", 6)) {
        port = standard_serial_bases[0];
        if (v[6] == ',') {
            pos = 7;
            if (starts_with(v + 7, "0x", 2)) {
                tty_allowed = false;
                char *end;
                u64 number = simple_strtoull(v + 9, &end, 16);
                if (number != 0 && end != v + 9) {
                    port = static_cast<int>(number);
                    pos = static_cast<int>(end - v);
                }
            }
        } else {
            pos = 6;
        }
    } else {
        pos = v[0] == ',' ? 1 : 0;
    }
    if (tty_allowed && starts_with(v + pos, "ttyS", 4)) {
        port = standard_serial_bases[v[pos + 4] == '1' ? 1 : 0];
        // Past the digit, but never past the end of the value.
        pos += v[pos + 4] ? 5 : 4;
    }
    if (v[pos] == ',')
        ++pos;
    baud = parse_baud(v + pos);
    return port;
}

// The rate the UART is programmed for now, read back through the divisor latch with the line
// control value restored exactly. A latch of 0 gives no rate: the default is used instead.
int programmed_baud(u16 port)
{
    u8 lcr = port_read8(static_cast<u16>(port + uart_lcr));
    port_write8(lcr | lcr_dlab, static_cast<u16>(port + uart_lcr));
    u8 lo = port_read8(port);
    u8 hi = port_read8(static_cast<u16>(port + 1));
    port_write8(lcr, static_cast<u16>(port + uart_lcr));
    int divisor = hi * 256 + lo;
    return divisor ? uart_clock_baud / divisor : default_baud;
}

} // namespace

extern "C" void serial_port_setup(int port, int baud)
{
    u16 base = static_cast<u16>(port);
    port_write8(0x03, static_cast<u16>(base + uart_lcr)); // 8 data bits, no parity, 1 stop bit
    port_write8(0x00, static_cast<u16>(base + uart_ier)); // no interrupts
    port_write8(0x00, static_cast<u16>(base + uart_fcr)); // FIFOs off
    port_write8(0x03, static_cast<u16>(base + uart_mcr)); // DTR and RTS

    // The divisor latch takes 1..0xffff: a rate above the UART clock, or none, would give 0
    // (which many UARTs treat as 65536 or stop on), and a tiny rate more than 16 bits.
    int divisor = baud > 0 ? uart_clock_baud / baud : 1;
    if (divisor < 1)
        divisor = 1;
    if (divisor > 0xffff)
        divisor = 0xffff;
    u8 lcr = port_read8(static_cast<u16>(base + uart_lcr));
    port_write8(lcr | lcr_dlab, static_cast<u16>(base + uart_lcr));
    port_write8(static_cast<u8>(divisor), base);
    port_write8(static_cast<u8>(divisor >> 8), static_cast<u16>(base + 1));
    port_write8(lcr & ~lcr_dlab, static_cast<u16>(base + uart_lcr));
    serial_port_base = port;
}

extern "C" void boot_console_setup()
{
    char early[32];
    if (boot_cmdline_find_option("earlyprintk", early, sizeof(early)) > 0 && early[0]) {
        int baud;
        int port = parse_earlyprintk(early, baud);
        if (port) {
            serial_port_setup(port, baud);
            return;
        }
    }

    char console[64];
    if (boot_cmdline_find_option("console", console, sizeof(console)) <= 0 || !console[0])
        return;
    const char *number;
    if (starts_with(console, "uart8250,io,", 12))
        number = console + 12;
    else if (starts_with(console, "uart,io,", 8))
        number = console + 8;
    else
        return;
    char *end;
    int port = static_cast<int>(simple_strtoull(number, &end, 0));
    if (port == 0)
        return;
    int baud = *end == ',' ? parse_baud(end + 1) : programmed_baud(static_cast<u16>(port));
    serial_port_setup(port, baud);
}

extern "C" void boot_fatal_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(fatal_message, sizeof(fatal_message), format, args);
    va_end(args);
    size_t len = strlen(fatal_message);
    if (len > 0 && fatal_message[len - 1] == '\n')
        fatal_message[len - 1] = '\0';
    boot_error(fatal_message);
}
