#include "mm/page_alloc.h"

bool page_allocator::add_range(u64 start, u64 end)
{
    start = (start + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    end &= ~(PAGE_SIZE - 1);
    if (start >= end)
        return true;
    if (nranges_ == RANGES_MAX)
        return false;
    ranges_[nranges_++] = {start, end};
    return true;
}

void page_allocator::push_free(u64 addr, u32 order)
{
    auto *b = reinterpret_cast<free_block *>(addr);
    b->next = free_[order];
    free_[order] = b;
    free_list_bytes_ += PAGE_SIZE << order;
}

// Takes the block from the first range that has room at its alignment; the pages skipped to reach
// that alignment are not lost but go to the free lists in the largest aligned pieces.
void *page_allocator::carve(u32 order)
{
    const u64 size = PAGE_SIZE << order;
    for (u32 i = 0; i < nranges_; i++) {
        carve_range &r = ranges_[i];
        u64 aligned = (r.cursor + size - 1) & ~(size - 1);
        if (aligned < r.cursor || aligned > r.end || r.end - aligned < size)
            continue;
        u64 a = r.cursor;
        while (a < aligned) {
            u32 o = 0;
            while (o < order && (a & ((PAGE_SIZE << (o + 1)) - 1)) == 0 &&
                   a + (PAGE_SIZE << (o + 1)) <= aligned)
                o++;
            push_free(a, o);
            a += PAGE_SIZE << o;
        }
        r.cursor = aligned + size;
        return reinterpret_cast<void *>(aligned);
    }
    return nullptr;
}

void *page_allocator::split_larger(u32 order)
{
    for (u32 o = order + 1; o <= MAX_PAGE_ORDER; o++) {
        if (!free_[o])
            continue;
        free_block *b = free_[o];
        free_[o] = b->next;
        free_list_bytes_ -= PAGE_SIZE << o;
        u64 addr = reinterpret_cast<u64>(b);
        // Keep the first part, return the upper halves down to the asked order.
        while (o > order) {
            o--;
            push_free(addr + (PAGE_SIZE << o), o);
        }
        return b;
    }
    return nullptr;
}

void *page_allocator::alloc(u32 order)
{
    if (order > MAX_PAGE_ORDER)
        return nullptr;
    if (free_block *b = free_[order]) {
        free_[order] = b->next;
        free_list_bytes_ -= PAGE_SIZE << order;
        return b;
    }
    if (void *p = carve(order))
        return p;
    return split_larger(order);
}

void page_allocator::free(void *block, u32 order)
{
    if (!block || order > MAX_PAGE_ORDER)
        return;
    push_free(reinterpret_cast<u64>(block), order);
}

u64 page_allocator::free_bytes() const
{
    u64 total = free_list_bytes_;
    for (u32 i = 0; i < nranges_; i++)
        total += ranges_[i].end - ranges_[i].cursor;
    return total;
}
