/*
 * Supplies the hardware that the decompressor code under test expects: physical memory, port I/O,
 * the pause and the final halt. Reads and writes of ports arrive through the hooks or the
 * port_in_byte family and end up in one global bus, which records them and models a UART and a CRT
 * controller. A halt jumps back into run_until_halt(), so code that never returns can be tested.
 * The state is global, so install_ports() and phys_reset() have to run between tests.
 */
#include "fakes.h"

#include "console/console.h"
#include "cpu.h"
#include "head/fake_phys_mem.h"
#include "phys_mem.h"
#include "port_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace fake {

namespace {
// Null except while run_until_halt() is running; the halt relies on that to detect a call with
// nowhere to return to.
std::jmp_buf *halt_target;
} // namespace

unsigned long relax_count;
port_bus bus;
kernel_payload payload;

void phys_map(uint64_t base, uint64_t size) { mem.add_ram(base, size); }

uint8_t *phys_at(uint64_t addr, uint64_t len)
{
    if (uint8_t *p = mem.span(addr, len))
        return p;
    ADD_FAILURE() << "access to unmapped physical memory at 0x" << std::hex << addr << ", 0x" << len
                  << " bytes";
    // abort() need not flush the streams, so without this the failure message could be lost.
    std::fflush(nullptr);
    std::abort();
}

void phys_reset() { mem = memory{}; }

std::optional<std::string> run_until_halt(const std::function<void()> &f)
{
    std::jmp_buf target;
    halt_target = &target;
    // The first return is 0 and runs f. A halt comes back here with 1 and falls through to the
    // transcript.
    if (setjmp(target) == 0) {
        f();
        halt_target = nullptr;
        return std::nullopt;
    }
    // The jump buffer lives in this stack frame, so the pointer must be cleared before returning.
    halt_target = nullptr;
    return bus.transmitted;
}

std::string hex(unsigned v)
{
    // A 16-bit port needs at most four digits and the terminator.
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%x", v);
    return buf;
}

uint8_t bus_in(uint16_t port)
{
    bus.log.push_back("in " + hex(port));
    uint16_t b = bus.uart_base;
    // Bit 7 of the line control register switches the first two ports between data and interrupt
    // enable on one side and the divisor latch on the other.
    bool dlab = bus.lcr & 0x80;
    if (port == b)
        return dlab ? bus.dll : 0;
    if (port == b + 1)
        return dlab ? bus.dlm : bus.ier;
    if (port == b + 3)
        return bus.lcr;
    if (port == b + 4)
        return bus.mcr;
    if (port == b + 5) {
        ++bus.lsr_reads;
        // 0x60 reports the transmitter as empty and 0 as busy for good; nothing changes it over
        // time.
        return bus.thre_ready ? 0x60 : 0x00;
    }
    ADD_FAILURE() << "read of unexpected port 0x" << std::hex << port;
    return 0xff;
}

void bus_out(uint8_t value, uint16_t port)
{
    // Logged before decoding, so that writes to unexpected ports appear too, in order with the
    // rest.
    bus.log.push_back("out " + hex(port) + " " + hex(value));
    uint16_t b = bus.uart_base;
    bool dlab = bus.lcr & 0x80;
    if (port == b) {
        if (dlab)
            bus.dll = value;
        else
            bus.transmitted.push_back(static_cast<char>(value));
    } else if (port == b + 1) {
        (dlab ? bus.dlm : bus.ier) = value;
    } else if (port == b + 2) {
        bus.fcr = value;
    } else if (port == b + 3) {
        bus.lcr = value;
    } else if (port == b + 4) {
        bus.mcr = value;
    } else if (port == bus.crtc_index) {
        bus.crtc_selected = value;
    } else if (port == bus.crtc_index + 1) {
        // Uses the index from the last write to the port below, so the index has to be written
        // first.
        bus.crtc[bus.crtc_selected] = value;
    } else {
        ADD_FAILURE() << "write of 0x" << std::hex << unsigned(value) << " to unexpected port 0x"
                      << port;
    }
}

void bus_out_word(uint16_t, uint16_t port)
{
    ADD_FAILURE() << "word write to port 0x" << std::hex << port;
}

void install_ports(uint16_t uart_base)
{
    // Also empties the log and the transcript, so anything a test wants from them must be read
    // before this.
    bus = port_bus{};
    bus.uart_base = uart_base;
    port_io_hooks = {bus_in, bus_out, bus_out_word};
    serial_port_base = 0;
    screen_lines = 0;
    screen_cols = 0;
    current_boot_params = nullptr;
}

void serial_console_on_bus(uint16_t uart_base)
{
    install_ports(uart_base);
    // Set afterwards, because install_ports() puts it back to 0.
    serial_port_base = uart_base;
}

std::string fatal_transcript(const std::string &message)
{
    std::string serial;
    for (char c : message) {
        // The serial console sends CR before LF, so the expected text needs the same expansion:
        // "a\n" becomes "a\r\n".
        if (c == '\n')
            serial += '\r';
        serial += c;
    }
    return "\r\n\r\n" + serial + "\r\n\r\n -- System halted";
}

} // namespace fake

u8 *phys_ptr(u64 phys, u64 len) { return fake::phys_at(phys, len); }

void cpu_relax() { ++fake::relax_count; }

void cpu_halt_forever()
{
    // Without a target the jump would use a null buffer, so the test program stops with the
    // console text as a hint.
    if (!fake::halt_target) {
        ADD_FAILURE() << "halt outside run_until_halt; console: " << fake::bus.transmitted;
        std::fflush(nullptr);
        std::abort();
    }
    std::longjmp(*fake::halt_target, 1);
}

extern "C" kernel_payload kernel_payload_info() { return fake::payload; }

// The processor's port instructions, as decompressor_main installs them: onto the fake bus.
extern "C" u8 port_in_byte(u16 port) { return fake::bus_in(port); }
extern "C" void port_out_byte(u8 value, u16 port) { fake::bus_out(value, port); }
extern "C" void port_out_word(u16 value, u16 port) { fake::bus_out_word(value, port); }
