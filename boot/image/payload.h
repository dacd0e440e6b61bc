// The compressed payload: the kernel core image (stripped ELF plus relocation lists) as one zstd
// frame with a content checksum and no content-size field, followed by its decoded length.
#pragma once
#include "kernel_elf.h"

#include <cstdint>
#include <string>
#include <vector>

namespace image {

struct payload_build {
    std::vector<uint8_t> payload; // frame and trailer
    uint32_t decompressed_size;
    kimage::figures figures;
};

// Empty on success, else what is wrong with the kernel core.
std::string build_payload(const std::vector<uint8_t> &kernel_elf_file, int level, payload_build &out);

// The generated assembly that puts the payload into the protected-mode part and gives the boot
// path its figures: compressed_payload, compressed_image_size, decompressed_image_size,
// kernel_core_footprint and kernel_core_relocation_window.
std::string payload_assembly(const payload_build &p, const std::string &payload_path);

} // namespace image
