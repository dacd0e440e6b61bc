// Physical memory as the decompressor sees it. In the image the decompressor runs on an identity
// map, so a physical address is the pointer; host tests put a fake memory behind the same calls
// and fail loudly on any access outside it.
#pragma once
#include <kavon/ktl/types.h>

// A pointer to [phys, phys + len), for code that works on a whole area at once (the unpacking's
// output, the text screen). The area must be mapped; len only matters to the host fake.
#if defined(KAVON_FREESTANDING)
inline u8 *phys_ptr(u64 phys, u64 len)
{
    (void)len;
    return reinterpret_cast<u8 *>(static_cast<uintptr_t>(phys));
}
#else
u8 *phys_ptr(u64 phys, u64 len);
#endif

// Field by field, for outside data and page tables (phys_mem_identity.cpp in the image).
u8 phys_read8(u64 addr);
u16 phys_read16(u64 addr);
u32 phys_read32(u64 addr);
u64 phys_read64(u64 addr);
void phys_write32(u64 addr, u32 value);
void phys_write64(u64 addr, u64 value);
void phys_copy(u64 dst, u64 src, u64 len);
void phys_zero(u64 addr, u64 len);
// Between physical memory and the image's own variables.
void phys_read_bytes(u64 src, void *dst, u64 len);
void phys_write_bytes(u64 dst, const void *src, u64 len);

// The setup_data walk's reader over this seam. A header that is not mapped yet is mapped by the
// page-fault handler as it is read, so every read succeeds.
struct phys_mem_reader {
    bool read(u64 phys, void *dst, u32 len) const
    {
        phys_read_bytes(phys, dst, len);
        return true;
    }
};
