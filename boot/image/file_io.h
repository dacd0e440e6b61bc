// Whole-file reads and writes for the image tools.
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace image {

// Replaces out's contents. A failed open returns false and leaves out as it was; an empty file
// succeeds with an empty vector.
inline bool read_file(const std::string &path, std::vector<uint8_t> &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

inline bool write_file(const std::string &path, const void *data, size_t size)
{
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    // After a failed open the stream is already in a fail state, so nothing is written and the
    // return value is false.
    o.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(o);
}

inline bool write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    return write_file(path, data.data(), data.size());
}

} // namespace image
