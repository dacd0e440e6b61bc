// Page allocator over the usable RAM ranges (addresses in the direct map). Blocks of 2^order
// pages, naturally aligned. Freed blocks go to a free list per order and are reused for requests
// of that order, or split for smaller ones; neighbouring free blocks are not merged again.
#pragma once
#include <kavon/ktl/types.h>

inline constexpr u64 PAGE_SIZE = 4096;
inline constexpr u32 MAX_PAGE_ORDER = 10;

class page_allocator {
public:
    // Adds [start, end) (virtual, page-aligned) to the memory handed out. At most RANGES_MAX.
    bool add_range(u64 start, u64 end);
    void *alloc(u32 order);
    void free(void *block, u32 order);
    u64 free_bytes() const;

    static constexpr u32 RANGES_MAX = 64;

private:
    struct free_block {
        free_block *next;
    };
    struct carve_range {
        u64 cursor;
        u64 end;
    };
    void *carve(u32 order);
    void *split_larger(u32 order);
    void push_free(u64 addr, u32 order);

    carve_range ranges_[RANGES_MAX] = {};
    u32 nranges_ = 0;
    free_block *free_[MAX_PAGE_ORDER + 1] = {};
    u64 free_list_bytes_ = 0;
};

// The kernel's allocator (interrupt-safe).
void page_alloc_init_global(page_allocator *pa);
void *alloc_pages(u32 order);
void free_pages(void *block, u32 order);
u64 page_alloc_free_bytes();
