// CRC-32 in the reflected form and the bit-reversal table modules import.
#pragma once
#include <kavon/ktl/types.h>

extern "C" {
u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
extern const u8 byte_rev_table[256];
}
