// A machine for the placement code: the boot parameter block and command line in host memory,
// firmware tables in fake physical memory, a processor whose RDRAND and time-stamp counter answer
// what the test primed, and the decompressor's real console on a fake serial port, so messages
// are seen as the boot prints them.
#pragma once
#include <kavon/boot_params.h>
#include <kavon/efi/uefi.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "head/fake_phys_mem.h"

// Stand-ins for the state other pieces of the boot path own.
extern bool soft_reserve_honoured; // what efi_soft_reserve_honoured answers

namespace placement_test {

struct e820_range {
    u64 addr, size;
    u32 type = 1;
};

struct efi_range {
    u32 type;
    u64 start, pages;
    u64 attribute = 0;
};

struct machine {
    std::unique_ptr<boot_params> bp;
    std::string cmdline;
    // Default placement and image, as decompressor_main passes them.
    u64 input = 0x1000000, output = 0x1000000, image_size = 0x4000000, virt = 0x1000000;

    // Fresh state: an empty block with a command line (nullopt: none), every placement table
    // zero, a processor with RDRAND (answering once) and a time-stamp counter.
    explicit machine(std::optional<std::string> line = std::string("console=ttyS0"));
    ~machine();

    void e820(const std::vector<e820_range> &ranges);
    // A firmware memory map at map_addr in fake physical memory, descriptors stride bytes apart.
    void efi_map(const std::vector<efi_range> &ranges, u32 stride = 48, u64 map_addr = 0x7e000000);
    void ramdisk(u64 addr, u64 size);
    // Processor entropy: which sources exist, and their answers.
    void processor(bool rdrand, bool tsc, std::vector<std::optional<u64>> rdrand_answers = {},
                   u64 tsc_value = 0);

    // choose_load_addresses as decompressor_main calls it; the console's text comes back.
    std::string choose();

    // The slot table after choose(), as {address, slot count}.
    std::vector<std::pair<u64, u64>> slot_areas() const;
};

// The serial console's text since the machine was made, with the port's CR LF as LF.
std::string console_text();

} // namespace placement_test
