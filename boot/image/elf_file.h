// The two linked pieces the image builder takes (the setup program and the protected-mode part),
// read from their ELF files: the flat bytes of their loadable segments, laid out from address 0,
// and their symbols. Both ELF classes are read, since the 16-bit setup program links as ELF32.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace image {

struct linked_piece {
    std::vector<uint8_t> bytes; // loadable file bytes, at their link addresses from 0
    uint64_t memory_end = 0;    // end of the memory image, zero-initialised data included
    std::map<std::string, uint64_t> symbols;

    std::optional<uint64_t> symbol(const std::string &name) const
    {
        auto it = symbols.find(name);
        if (it == symbols.end())
            return std::nullopt;
        return it->second;
    }
};

// Empty on success, else what is wrong with the file.
std::string read_linked_piece(const std::vector<uint8_t> &file, linked_piece &out);

} // namespace image
