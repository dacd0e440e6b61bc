// Page allocator over the usable RAM ranges (addresses in the direct map): a buddy allocator.
// Blocks of 2^order pages, naturally aligned, on one free list per order; a request takes the
// smallest free block that fits and splits it, and a freed block merges with its buddy (the
// other half of the block twice its size) for as long as that buddy is free too, so freeing
// everything that was taken gives back the blocks there were at the start.
#pragma once
#include <kavon/ktl/types.h>

inline constexpr u64 PAGE_SIZE = 4096;
inline constexpr u32 MAX_PAGE_ORDER = 10;

class page_allocator {
public:
    // Adds [start, end) (virtual, page-aligned; rounded inwards otherwise) to the memory handed
    // out. At most RANGES_MAX; false when the table is full. A range of more than
    // INLINE_MAP_PAGES pages keeps its free-block map in its own first pages.
    bool add_range(u64 start, u64 end);
    void *alloc(u32 order);
    // A block that plainly is not one handed out at that order (outside every range, misaligned
    // for it, or the start of a free block) is ignored: losing it beats corrupting the lists.
    void free(void *block, u32 order);
    u64 free_bytes() const;
    // Free blocks of that order.
    u64 free_blocks(u32 order) const { return order <= MAX_PAGE_ORDER ? count_[order] : 0; }
    // The order of the largest free block; -1 when nothing is free.
    int largest_free_order() const;

    static constexpr u32 RANGES_MAX = 64;
    static constexpr u64 INLINE_MAP_PAGES = 512;

private:
    // Lives in the free block itself.
    struct free_block {
        free_block *next;
        free_block *prev;
        u32 order;
    };
    struct range {
        u64 start; // first page handed out (after the map, when the map lives here)
        u64 end;
        u64 *map;  // one bit per page of [start, end): set at the first page of a free block
    };
    range *range_of(u64 addr, u64 size);
    static bool test_bit(const range &r, u64 addr);
    static void set_bit(range &r, u64 addr, bool on);
    void push(range &r, u64 addr, u32 order);
    void unlink(range &r, u64 addr, u32 order);

    range ranges_[RANGES_MAX] = {};
    u64 inline_maps_[RANGES_MAX][INLINE_MAP_PAGES / 64] = {};
    u32 nranges_ = 0;
    free_block *free_[MAX_PAGE_ORDER + 1] = {};
    u64 count_[MAX_PAGE_ORDER + 1] = {};
};

// The kernel's allocator (interrupt-safe).
void page_alloc_init_global(page_allocator *pa);
void *alloc_pages(u32 order);
void free_pages(void *block, u32 order);
u64 page_alloc_free_bytes();
// Free blocks by order, and the largest free order (-1 when none), read together.
void page_alloc_free_by_order(u64 (&blocks)[MAX_PAGE_ORDER + 1], int &largest_order);
