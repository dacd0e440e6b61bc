// The image's side of the physical-memory seam: memory is identity-mapped.
#include "phys_mem.h"

namespace {
template <class T> volatile T *at(u64 addr) { return reinterpret_cast<volatile T *>(addr); }
} // namespace

u8 phys_read8(u64 addr) { return *at<u8>(addr); }
u16 phys_read16(u64 addr) { return *at<u16>(addr); }
u32 phys_read32(u64 addr) { return *at<u32>(addr); }
u64 phys_read64(u64 addr) { return *at<u64>(addr); }
void phys_write32(u64 addr, u32 value) { *at<u32>(addr) = value; }
void phys_write64(u64 addr, u64 value) { *at<u64>(addr) = value; }

// Byte loops rather than the string library: the paging switch copies low memory that may hold
// anything, and these run before the moved image's variables exist. The volatile accesses keep
// the compiler from turning the loops back into library calls.
void phys_copy(u64 dst, u64 src, u64 len)
{
    if (dst <= src) {
        for (u64 i = 0; i < len; i++)
            *at<u8>(dst + i) = *at<u8>(src + i);
    } else {
        for (u64 i = len; i-- > 0;)
            *at<u8>(dst + i) = *at<u8>(src + i);
    }
}

void phys_zero(u64 addr, u64 len)
{
    for (u64 i = 0; i < len; i++)
        *at<u8>(addr + i) = 0;
}

void phys_read_bytes(u64 src, void *dst, u64 len) { phys_copy(reinterpret_cast<u64>(dst), src, len); }
void phys_write_bytes(u64 dst, const void *src, u64 len) { phys_copy(dst, reinterpret_cast<u64>(src), len); }
