#include <gtest/gtest.h>

#include "services/crc32.h"

namespace {
struct crc_case {
    const char *text;
    u32 seed;
    u32 expected;
};

// Reference values: the standard CRC-32 of a text is ~crc32_le(~0, text); "123456789" is the
// catalogue check value 0xCBF43926.
TEST(Crc32Le, KnownValues)
{
    const crc_case cases[] = {
        {"", 0xffffffff, 0xffffffff},
        {"123456789", 0xffffffff, ~0xcbf43926u},
        {"a", 0xffffffff, ~0xe8b7be43u},
        {"The quick brown fox jumps over the lazy dog", 0xffffffff, ~0x414fa339u},
        {"123456789", 0, 0x2dfd2d88},
    };
    for (const auto &c : cases) {
        const auto *p = reinterpret_cast<const unsigned char *>(c.text);
        EXPECT_EQ(crc32_le(c.seed, p, strlen(c.text)), c.expected) << c.text;
    }
}

TEST(Crc32Le, ChainsOverSplitInput)
{
    const unsigned char data[] = "split anywhere, same result";
    const size_t n = sizeof(data) - 1;
    const u32 whole = crc32_le(0xffffffff, data, n);
    for (size_t k = 0; k <= n; k++)
        EXPECT_EQ(crc32_le(crc32_le(0xffffffff, data, k), data + k, n - k), whole) << k;
}

TEST(ByteRevTable, EachIndexReversed)
{
    EXPECT_EQ(byte_rev_table[0x00], 0x00);
    EXPECT_EQ(byte_rev_table[0x01], 0x80);
    EXPECT_EQ(byte_rev_table[0x0f], 0xf0);
    EXPECT_EQ(byte_rev_table[0xa0], 0x05);
    for (unsigned i = 0; i < 256; i++)
        EXPECT_EQ(byte_rev_table[byte_rev_table[i]], i);
}

// The NS8390 multicast filter index built from crc32_le and byte_rev_table equals the top 6 bits
// of the address's Ethernet CRC computed most-significant bit first.
TEST(Crc32Le, MulticastHashIndexMatchesMsbFirstCrc)
{
    const unsigned char addr[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const u32 crc = crc32_le(0xffffffff, addr, 6);
    const u32 v = ((u32(byte_rev_table[crc & 0xff]) << 8) | byte_rev_table[(crc >> 8) & 0xff]) << 16;
    // MSB-first CRC-32 (polynomial 0x04C11DB7) over the same bytes, bits taken LSB first.
    u32 msb = 0xffffffff;
    for (unsigned char b : addr)
        for (int k = 0; k < 8; k++) {
            bool bit = ((b >> k) & 1) ^ (msb >> 31);
            msb = (msb << 1) ^ (bit ? 0x04c11db7 : 0);
        }
    EXPECT_EQ(v >> 26, msb >> 26);
}
} // namespace
