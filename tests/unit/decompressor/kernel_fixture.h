// Builds small kernel core images the way the build does: an ELF executable with its loadable
// segments, the three relocation lists appended, compressed into one zstd frame (content checksum,
// no content size) by the host libzstd, followed by the 4-byte size trailer.
#pragma once
#include "unpack/kernel_payload.h"

#include <cstdint>
#include <vector>

namespace fixture {

struct segment {
    uint32_t type;
    uint64_t offset;       // in the ELF file
    uint64_t paddr;        // physical link address
    std::vector<uint8_t> bytes;
    uint64_t align = 0x200000;
};

struct kernel_image {
    uint64_t entry = 0x1000c43;
    std::vector<segment> segments;
    // Entries as stored: low 32 bits of kernel virtual addresses (0x81000000 + output offset).
    std::vector<uint32_t> relocs64, relocs_inverse32, relocs32;
    uint32_t footprint = 0;
    uint32_t relocation_window = 0;
};

// A kernel of four loadable segments and a note, each segment's destination below its file
// offset, with 32-bit, inverse 32-bit and 64-bit sites in the first two segments. bulk adds that
// many bytes of mixed (compressible and random) data to the first segment.
kernel_image standard_kernel(uint64_t bulk = 0);

// Relocation entry for a site at this offset from the output.
constexpr uint32_t site_entry(uint64_t offset) { return static_cast<uint32_t>(0x81000000 + offset); }

// The decoded data: ELF file, then zero, 64-bit list, zero, inverse list, zero, 32-bit list.
std::vector<uint8_t> decoded(const kernel_image &k);
// One zstd frame of data (checksummed, no content size) plus the u32 trailer; workers > 0 lets
// libzstd compress on that many threads (the frame is the same kind).
std::vector<uint8_t> compress(const std::vector<uint8_t> &data, int level = 3, int workers = 0);

// The output area as unpacking must leave it for virtual placement virt: each loadable segment at
// its destination (in header order), the listed sites adjusted.
std::vector<uint8_t> expected_output(const kernel_image &k, uint64_t virt, uint64_t area_size);

// A payload descriptor over compressed bytes.
kernel_payload describe(const std::vector<uint8_t> &compressed, const kernel_image &k,
                        uint32_t decompressed_size);

} // namespace fixture
