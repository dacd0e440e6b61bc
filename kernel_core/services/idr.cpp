/*
 * Keeps an ordered chain of id-to-pointer entries and hands out the lowest free id at or above a
 * start. Lookup, insertion and removal walk the chain from the root, so their cost grows with its
 * length. Insertion takes its entry from the allocator, then from a reserve that must have been
 * filled earlier. No lock is taken here, so callers serialize changes to a tree.
 */
#include "services/idr.h"

#include <kavon/error_numbers.h>

namespace {
// Yields the root slot itself, so a walk can treat it like a `next` field and change the head
// without a special case.
idr_entry *&root_of(idr *tree) { return *reinterpret_cast<idr_entry **>(&tree->root); }
idr_entry *root_of(const idr *tree) { return static_cast<idr_entry *>(tree->root); }

idr_entry *take_entry(gfp_t gfp)
{
    if (idr_entry *e = idr_entry_alloc(gfp))
        return e;
    return idr_reserve_pop();
}
} // namespace

bool idr_reserve_fill(unsigned &nr, void *&nodes, gfp_t gfp)
{
    // With nr at 1, three entries are allocated. On failure those already chained stay, and nr
    // still matches the chain.
    while (nr < IDR_PRELOAD_NODES) {
        idr_entry *e = idr_entry_alloc(gfp);
        if (!e)
            return false;
        e->next = static_cast<idr_entry *>(nodes);
        nodes = e;
        nr++;
    }
    return true;
}

idr_entry *idr_reserve_take(unsigned &nr, void *&nodes)
{
    auto *e = static_cast<idr_entry *>(nodes);
    // Returning before the decrement keeps nr from wrapping below zero on an empty reserve.
    if (!e)
        return nullptr;
    nodes = e->next;
    nr--;
    return e;
}

void idr_reserve_drain(unsigned &nr, void *&nodes)
{
    while (idr_entry *e = idr_reserve_take(nr, nodes))
        idr_entry_free(e);
}

extern "C" int idr_alloc(idr *tree, void *ptr, int start, int end, gfp_t gfp)
{
    if (start < 0)
        return -kavon::err::inval;
    // end <= 0: no upper limit below the int range.
    const long limit = end > 0 ? end : 0x80000000l;
    long id = start < long(tree->idr_base) ? long(tree->idr_base) : start;
    idr_entry **link = &root_of(tree);
    while (*link && (*link)->id < id)
        link = &(*link)->next;
    // The list is sorted: walk the run of taken ids starting at `id`.
    while (*link && (*link)->id == id) {
        // With ids 0, 1 and 3 taken and start 0, this stops at id 2 with `link` at entry 3, which
        // is where the new entry goes.
        id++;
        link = &(*link)->next;
    }
    // `end` is exclusive: start 0 and end 2 allow ids 0 and 1.
    if (id >= limit)
        return -kavon::err::nospc;
    idr_entry *e = take_entry(gfp);
    if (!e)
        return -kavon::err::nomem;
    e->id = int(id);
    e->ptr = ptr;
    e->next = *link;
    *link = e;
    return int(id);
}

extern "C" void *idr_remove(idr *tree, unsigned long id)
{
    for (idr_entry **link = &root_of(tree); *link; link = &(*link)->next) {
        idr_entry *e = *link;
        if (static_cast<unsigned long>(e->id) == id) {
            *link = e->next;
            void *ptr = e->ptr;
            idr_entry_free(e);
            return ptr;
        }
        // Ids ascend, so a higher one proves that `id` is absent.
        if (static_cast<unsigned long>(e->id) > id)
            break;
    }
    return nullptr;
}

extern "C" void *idr_find(const idr *tree, unsigned long id)
{
    for (idr_entry *e = root_of(tree); e; e = e->next)
        if (static_cast<unsigned long>(e->id) == id)
            return e->ptr;
    return nullptr;
}

extern "C" void idr_destroy(idr *tree)
{
    while (idr_entry *e = root_of(tree)) {
        // The root moves on before the entry is freed. The mapped pointers stay the caller's to
        // release.
        root_of(tree) = e->next;
        idr_entry_free(e);
    }
}
