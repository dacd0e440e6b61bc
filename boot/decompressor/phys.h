// Physical memory as the decompressor sees it. The boot build runs on an identity map, so a
// physical address is the pointer; host tests supply a fake that maps a few windows of physical
// memory onto host buffers and fails loudly on any access outside them.
#pragma once
#include <kavon/ktl/types.h>

#if defined(KAVON_FREESTANDING)
// [phys, phys + len) must be mapped; len only matters to the host fake.
inline u8 *phys_ptr(u64 phys, u64 len)
{
    (void)len;
    return reinterpret_cast<u8 *>(static_cast<uintptr_t>(phys));
}
#else
u8 *phys_ptr(u64 phys, u64 len);
#endif
