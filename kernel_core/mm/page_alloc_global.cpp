/*
 * Wraps one shared page_allocator, holding an irq_guard across each operation because the class
 * has no locking. Until page_alloc_init_global has run, allocations return null and frees do
 * nothing.
 */
#include "mm/page_alloc.h"
#include "sched/sched.h"

namespace {
page_allocator *global; // set once at boot
} // namespace

void page_alloc_init_global(page_allocator *pa) { global = pa; }

void *alloc_pages(u32 order)
{
    irq_guard guard;
    return global ? global->alloc(order) : nullptr;
}

void free_pages(void *block, u32 order)
{
    irq_guard guard;
    if (global)
        global->free(block, order);
}

u64 page_alloc_free_bytes()
{
    irq_guard guard;
    return global ? global->free_bytes() : 0;
}

void page_alloc_free_by_order(u64 (&blocks)[MAX_PAGE_ORDER + 1], int &largest_order)
{
    // One guard spans both reads, so the counts and largest order agree.
    irq_guard guard;
    for (u32 o = 0; o <= MAX_PAGE_ORDER; o++)
        blocks[o] = global ? global->free_blocks(o) : 0;
    largest_order = global ? global->largest_free_order() : -1;
}
