// The kernel core's ELF image as the build sees it: parsed through one bounds-checked reader,
// checked against the rules the boot path's unpacking relies on, measured, and (when it was linked
// with --emit-relocs) turned into the three relocation lists the boot path applies.
#pragma once
#include <kavon/elf64.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kimage {

// Physical link address of the kernel core and virtual address of its text.
inline constexpr uint64_t link_address = 0x1000000;
inline constexpr uint64_t text_virtual = 0xffffffff81000000;
inline constexpr uint64_t kernel_mapping = 0xffffffff80000000;

struct kernel_elf {
    std::vector<uint8_t> bytes;
    elf::header header{};
    std::vector<elf::program_header> phdrs;
    std::vector<elf::section_header> sections; // empty when the file has none
};

struct figures {
    uint64_t entry_offset;      // e_entry - link address
    uint64_t footprint;         // text start to the end of the memory image
    uint64_t relocation_window; // text start to the start of the zero-initialised data
};

struct relocation_lists {
    std::vector<uint32_t> add64, inverse32, add32; // ascending
};

// Each returns an empty string on success, else what is wrong.
std::string parse(std::vector<uint8_t> bytes, kernel_elf &out);
// Loadable segments: 2 MiB alignment, ascending and non-overlapping physical addresses from the
// link address, each destination at or below its file offset, the entry inside the loaded bytes.
std::string check_segments(const kernel_elf &k);
std::string measure(const kernel_elf &k, figures &out);
// Needs the section headers, symbol table and relocation sections of an --emit-relocs link.
std::string collect_relocations(const kernel_elf &k, const figures &f, relocation_lists &out);

// The image as the payload carries it: the ELF header (without section headers), the program
// headers and the bytes of the segments, at their file offsets; symbols, relocation records and
// debug information are left out.
std::vector<uint8_t> stripped_image(const kernel_elf &k);

// Storage order: zero, 64-bit list, zero, inverse 32-bit list, zero, 32-bit list.
std::vector<uint8_t> list_bytes(const relocation_lists &lists);

} // namespace kimage
