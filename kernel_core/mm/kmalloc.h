// kmalloc size classes. The table layout is the one modules index: kmalloc_caches[type][index],
// index 1 = 96 bytes, 2 = 192 bytes, n >= 3 = 2^n bytes (8 .. 8192); type 0 is the ordinary row.
#pragma once
#include <kavon/kernel/base.h> // gfp_t and the flag values modules pass
#include <kavon/ktl/types.h>

inline constexpr gfp_t __GFP_ZERO = 0x100;

inline constexpr int KMALLOC_SHIFT_LOW = 3;
inline constexpr int KMALLOC_SHIFT_HIGH = 13;
inline constexpr int NR_KMALLOC_TYPES = 4;

struct kmem_cache {
    u32 object_size;
    u32 slab_order;     // pages per slab = 2^slab_order
    u32 objects_per_slab;
    const char *name;
    void *free_list;    // free objects, each holding the next pointer
    u64 slabs;
};

extern "C" {
extern kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
void *__kmalloc_cache_noprof(kmem_cache *cache, gfp_t flags, size_t size);
void *__kmalloc_noprof(size_t size, gfp_t flags);
void kfree(const void *p);
}

// Index into a kmalloc_caches row for a size, or -1 above the largest class.
int kmalloc_index(size_t size);
void kmalloc_init();
inline void *kmalloc(size_t size, gfp_t flags = GFP_KERNEL) { return __kmalloc_noprof(size, flags); }
inline void *kzalloc(size_t size, gfp_t flags = GFP_KERNEL)
{
    return __kmalloc_noprof(size, flags | __GFP_ZERO);
}
