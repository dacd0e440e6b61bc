// Assembles the boot image file from the linked setup program, the linked protected-mode part
// (which carries the compressed payload) and the payload itself, and writes every header value
// that loaders and firmware read: the PE32+ headers and sections, the setup header at 0x1f1, the
// mixed-mode entry table and kernel_info.
//
// What the pieces must offer (both linked at address 0):
//   setup program: bytes [0, 0x1f1) left free for the MS-DOS and PE headers; code from 0x26c;
//     the symbols compat_entry_table or setup_compat_table (page-aligned, 0x20 free bytes) and
//     setup_tail_marker (the u32 0x5a5aaa55, last of its bytes). Its setup header at 0x1f1 is
//     either its own (the values it fixes, kernel_version among them; the fields that depend on
//     the rest of the image left 0) or all zero, and then the builder writes every field and puts
//     the version text into the room between kernel_version_text and kernel_version_text_end.
//   protected-mode part: _head at 0; the symbols compressed_payload, compressed_image_size,
//     decompressed_image_size, kernel_core_footprint (u32 constants the build generated),
//     efi_pe_image_entry, firmware32_pe_entry, firmware32_handover_entry, efi_handover64_entry
//     (0x200 after the 32-bit one), kernel_info (20 free bytes), _data (page-aligned start of the
//     initialised data) and _end (end of the image's memory). When it has them: relocated_head
//     (must lie after the payload) and image_init_size (a u32 the builder sets to init_size).
#pragma once
#include "elf_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace image {

struct build_inputs {
    linked_piece setup;
    linked_piece protected_mode;
    std::vector<uint8_t> payload; // one zstd frame and the 4-byte size trailer
    std::string version_text;
};

// Figures the builder worked out, for the build log and the tests.
struct layout {
    uint32_t setup_size;        // bytes of the setup program in the file
    uint32_t protected_mode_size;
    uint32_t payload_offset, payload_length;
    uint32_t decompressed_size, needed_size, margin, init_size;
    uint32_t image_memory_size; // from _head
};

// Empty on success, else what is wrong with the inputs.
std::string build_image(const build_inputs &in, std::vector<uint8_t> &file, layout &out);

// The PE checksum: 16-bit one's-complement-style sum of the file with the CheckSum field taken
// as 0, folded, plus the file length.
uint32_t pe_checksum(const std::vector<uint8_t> &file);
// Writes the checksum into the file (after signing, which appends the certificate table).
std::string update_pe_checksum(std::vector<uint8_t> &file);

} // namespace image
