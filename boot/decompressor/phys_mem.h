// Physical memory as the page-table, exception and paging-switch code sees it. In the image the
// decompressor runs identity-mapped, so an address is a pointer; host tests put a sparse fake
// memory behind the same calls.
#pragma once
#include <kavon/ktl/types.h>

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
