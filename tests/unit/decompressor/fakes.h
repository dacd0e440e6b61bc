// Fakes of the decompressor's seams: physical memory windows, the processor (halt and spin
// hint), a 16550-type UART with a CRT controller on the same port bus, and the image's payload.
#pragma once
#include "unpack/kernel_payload.h"

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake {

// Physical memory: areas of the one sparse fake (head/fake_phys_mem.h) added whole, so phys_ptr
// reaches each through one pointer. phys_ptr over anything else fails the test and aborts.
void phys_map(uint64_t base, uint64_t size);
uint8_t *phys_at(uint64_t addr, uint64_t len = 1);
void phys_reset();

// Runs f; returns nullopt when it returned normally, or the serial transcript when it ended in
// cpu_halt_forever (boot_error and its callers).
std::optional<std::string> run_until_halt(const std::function<void()> &f);
extern unsigned long relax_count;

// The port bus. A UART at uart_base and a CRT controller at crtc_index; any other port fails
// the test. The UART keeps its registers, including the divisor latch.
struct port_bus {
    uint16_t uart_base = 0x3f8;
    bool thre_ready = true; // transmit holding register reports empty
    uint8_t lcr = 0, ier = 0, fcr = 0, mcr = 0, dll = 0x0c, dlm = 0;
    std::string transmitted;      // bytes written to the transmit register
    std::vector<std::string> log; // every access, as "in 3fd" / "out 3f8 41"
    uint16_t crtc_index = 0x3d4;
    uint8_t crtc_selected = 0;
    std::map<uint8_t, uint8_t> crtc;
    unsigned long lsr_reads = 0;
};
extern port_bus bus;
// Resets the bus, installs port_io_hooks over it and clears the console state.
void install_ports(uint16_t uart_base = 0x3f8);
// The console configured on that bus: serial at the UART, no screen.
void serial_console_on_bus(uint16_t uart_base = 0x3f8);

uint8_t bus_in(uint16_t port);
void bus_out(uint8_t value, uint16_t port);
void bus_out_word(uint16_t value, uint16_t port);

// The payload unpack_kernel uses.
extern kernel_payload payload;

// What boot_error prints for a message, as the serial port carries it.
std::string fatal_transcript(const std::string &message);

} // namespace fake
