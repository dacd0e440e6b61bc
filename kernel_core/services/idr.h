// Id trees: the lowest free id from a start, mapped to a pointer. The tree's root is a sorted
// list of entries; entries come from the allocator or, when that can't be used without sleeping,
// from this processor's reserve, which idr_preload fills beforehand.
#pragma once
#include <kavon/kernel/base.h>

struct idr_entry {
    idr_entry *next; // next higher id
    int id;
    void *ptr;
};

inline constexpr unsigned IDR_PRELOAD_NODES = 4;

// Seams: the entry allocator (may sleep only when gfp allows it), and an entry from this
// processor's reserve (null when it is empty).
idr_entry *idr_entry_alloc(gfp_t gfp);
void idr_entry_free(idr_entry *e);
idr_entry *idr_reserve_pop();

// A reserve: `nodes` chains idr_entry records through next, `nr` counts them. Filling tops it up
// to IDR_PRELOAD_NODES and is false when the allocator ran dry first.
bool idr_reserve_fill(unsigned &nr, void *&nodes, gfp_t gfp);
idr_entry *idr_reserve_take(unsigned &nr, void *&nodes);
void idr_reserve_drain(unsigned &nr, void *&nodes);

extern "C" {
int idr_alloc(idr *tree, void *ptr, int start, int end, gfp_t gfp);
void *idr_remove(idr *tree, unsigned long id);
void *idr_find(const idr *tree, unsigned long id);
void idr_destroy(idr *tree);
}
