#include "log/serial8250.h"
#include "arch/cpu.h"

namespace {
u16 serial_port; // 0 until configured: output is dropped

enum : u16 { THR = 0, IER = 1, FCR = 2, LCR = 3, MCR = 4, LSR = 5, DLL = 0, DLM = 1 };
constexpr u8 LSR_THRE = 0x20;
// A missing or stuck UART must not hang the kernel: give up on a character after this many polls.
constexpr u32 TX_POLL_LIMIT = 100000;

void put_raw(char c)
{
    for (u32 i = 0; i < TX_POLL_LIMIT; i++) {
        if (cpu::inb(serial_port + LSR) & LSR_THRE)
            break;
        cpu::pause();
    }
    cpu::outb(serial_port + THR, static_cast<u8>(c));
}
} // namespace

void serial_init(u16 port, u32 baud)
{
    if (baud == 0)
        baud = 115200;
    u32 divisor = 115200 / baud;
    if (divisor == 0)
        divisor = 1;
    cpu::outb(port + IER, 0);
    cpu::outb(port + LCR, 0x80);
    cpu::outb(port + DLL, divisor & 0xff);
    cpu::outb(port + DLM, (divisor >> 8) & 0xff);
    cpu::outb(port + LCR, 0x03); // 8N1
    cpu::outb(port + FCR, 0x07);
    cpu::outb(port + MCR, 0x03);
    serial_port = port;
}

void serial_write(const char *s, size_t n)
{
    if (!serial_port)
        return;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '\n')
            put_raw('\r');
        put_raw(s[i]);
    }
}
