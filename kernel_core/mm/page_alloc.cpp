/*
 * Hands out power-of-two page blocks by splitting larger free ones, and joins them again when they
 * are freed. The free lists are shared by all ranges and their nodes live inside the free blocks,
 * while each range has its own bitmap marking where free blocks start. List, count and bitmap
 * change together in push and unlink, and the other methods rely on the three agreeing. There is
 * no locking here, so callers must serialise access.
 */
#include "mm/page_alloc.h"

namespace {
u64 block_size(u32 order) { return PAGE_SIZE << order; }
} // namespace

bool page_allocator::add_range(u64 start, u64 end)
{
    start = (start + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    end &= ~(PAGE_SIZE - 1);
    if (start >= end)
        return true;
    if (nranges_ == RANGES_MAX)
        return false;
    range &r = ranges_[nranges_];
    u64 pages = (end - start) / PAGE_SIZE;
    if (pages <= INLINE_MAP_PAGES) {
        r.map = inline_maps_[nranges_];
    } else {
        // The map takes the range's first pages (the bits of those pages are never used).
        u64 map_pages = ((pages + 63) / 64 * 8 + PAGE_SIZE - 1) / PAGE_SIZE;
        // One bit per page: a 1 GiB range has 262144 pages, so its map takes 32768 bytes, or 8
        // pages.
        r.map = reinterpret_cast<u64 *>(start);
        for (u64 i = 0; i < map_pages * PAGE_SIZE / 8; i++)
            r.map[i] = 0;
        start += map_pages * PAGE_SIZE;
    }
    r.start = start;
    r.end = end;
    nranges_++;
    // The largest naturally aligned blocks that fit, in address order.
    for (u64 a = start; a < end;) {
        // Pages 3 to 15, for example, become blocks of 1, 4 and 8 pages at pages 3, 4 and 8.
        u32 order = 0;
        while (order < MAX_PAGE_ORDER && (a & (block_size(order + 1) - 1)) == 0 &&
               end - a >= block_size(order + 1))
            order++;
        push(r, a, order);
        a += block_size(order);
    }
    return true;
}

page_allocator::range *page_allocator::range_of(u64 addr, u64 size)
{
    for (u32 i = 0; i < nranges_; i++)
        if (addr >= ranges_[i].start && addr < ranges_[i].end && ranges_[i].end - addr >= size)
            return &ranges_[i];
    return nullptr;
}

bool page_allocator::test_bit(const range &r, u64 addr)
{
    u64 page = (addr - r.start) / PAGE_SIZE;
    return (r.map[page / 64] >> (page % 64)) & 1;
}

void page_allocator::set_bit(range &r, u64 addr, bool on)
{
    u64 page = (addr - r.start) / PAGE_SIZE;
    u64 bit = u64{1} << (page % 64);
    r.map[page / 64] = on ? r.map[page / 64] | bit : r.map[page / 64] & ~bit;
}

void page_allocator::push(range &r, u64 addr, u32 order)
{
    auto *b = reinterpret_cast<free_block *>(addr);
    b->next = free_[order];
    b->prev = nullptr;
    b->order = order;
    if (b->next)
        b->next->prev = b;
    free_[order] = b;
    count_[order]++;
    set_bit(r, addr, true);
}

void page_allocator::unlink(range &r, u64 addr, u32 order)
{
    auto *b = reinterpret_cast<free_block *>(addr);
    if (b->prev)
        b->prev->next = b->next;
    else
        free_[order] = b->next;
    if (b->next)
        b->next->prev = b->prev;
    count_[order]--;
    set_bit(r, addr, false);
}

void *page_allocator::alloc(u32 order)
{
    if (order > MAX_PAGE_ORDER)
        return nullptr;
    u32 o = order;
    while (o <= MAX_PAGE_ORDER && !free_[o])
        o++;
    if (o > MAX_PAGE_ORDER)
        return nullptr;
    u64 addr = reinterpret_cast<u64>(free_[o]);
    range &r = *range_of(addr, block_size(o));
    // Must come before the split, whose pushes rely on this block being off its list. The memory
    // is not cleared, so old list pointers remain in it.
    unlink(r, addr, o);
    // Keep the first part, give back the upper halves down to the asked order.
    while (o > order) {
        o--;
        // Taking one page from an 8-page block gives back 4 pages at offset 4, 2 at offset 2 and 1
        // at offset 1.
        push(r, addr + block_size(o), o);
    }
    return reinterpret_cast<void *>(addr);
}

void page_allocator::free(void *block, u32 order)
{
    u64 addr = reinterpret_cast<u64>(block);
    if (!block || order > MAX_PAGE_ORDER || (addr & (block_size(order) - 1)))
        return;
    range *r = range_of(addr, block_size(order));
    if (!r || test_bit(*r, addr))
        return;
    // While the buddy is a free block of the same order inside this range, the two become one.
    while (order < MAX_PAGE_ORDER) {
        u64 buddy = addr ^ block_size(order);
        // The bounds come first because the bitmap index is only valid inside the range. The
        // header may be read only once the bit is set, as otherwise the page holds its owner's
        // data. The order must match because a partly used buddy can start with a smaller free
        // block.
        if (buddy < r->start || buddy >= r->end || r->end - buddy < block_size(order) ||
            !test_bit(*r, buddy) || reinterpret_cast<free_block *>(buddy)->order != order)
            break;
        unlink(*r, buddy, order);
        // Moves to the lower half: freeing page 5 with page 4 free gives a 2-page block at page 4,
        // whose next buddy is page 6.
        addr &= ~block_size(order);
        order++;
    }
    push(*r, addr, order);
}

u64 page_allocator::free_bytes() const
{
    u64 total = 0;
    for (u32 o = 0; o <= MAX_PAGE_ORDER; o++)
        total += count_[o] * block_size(o);
    return total;
}

int page_allocator::largest_free_order() const
{
    for (int o = MAX_PAGE_ORDER; o >= 0; o--)
        if (count_[o])
            return o;
    return -1;
}
