// Reflected CRC-32 (polynomial 0xEDB88320) and the bit-reversal table, both as the modules call
// them: the seed goes in as given and the result comes out without a final inversion.
#include "services/crc32.h"

namespace {
constexpr u32 crc32_poly_le = 0xedb88320;

struct crc32_table_t {
    u32 v[256];
};
constexpr crc32_table_t make_crc32_table()
{
    crc32_table_t t{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ crc32_poly_le : c >> 1;
        t.v[i] = c;
    }
    return t;
}
constexpr crc32_table_t crc32_table = make_crc32_table();

struct byte_rev_t {
    u8 v[256];
};
constexpr byte_rev_t make_byte_rev()
{
    byte_rev_t t{};
    for (u32 i = 0; i < 256; i++) {
        u8 r = 0;
        for (int k = 0; k < 8; k++)
            if (i & (1u << k))
                r = u8(r | (0x80 >> k));
        t.v[i] = r;
    }
    return t;
}
} // namespace

extern "C" {
// A constant table: its bytes are in the image, no constructor runs.
constexpr byte_rev_t byte_rev_data = make_byte_rev();
const u8 byte_rev_table[256] = {
#define R4(i) byte_rev_data.v[i], byte_rev_data.v[i + 1], byte_rev_data.v[i + 2], byte_rev_data.v[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

u32 crc32_le(u32 crc, const unsigned char *p, size_t len)
{
    while (len--)
        crc = (crc >> 8) ^ crc32_table.v[(crc ^ *p++) & 0xff];
    return crc;
}
} // extern "C"
