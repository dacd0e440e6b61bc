// The bytes the test loader leaves where the paging switch borrows low memory (the block the
// switch picks on QEMU's memory map: 8 KiB below 0x9f000); the probe checks they are back.
#pragma once
#include <kavon/ktl/types.h>

inline constexpr u64 lowmem_pattern_base = 0x9d000;
inline constexpr u64 lowmem_pattern_size = 0x2000;
inline constexpr u8 lowmem_pattern_byte(u64 i) { return static_cast<u8>(i * 13 + 7); }
