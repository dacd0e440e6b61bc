/*
 * Hands out memory from per-size free lists, and takes whole page blocks for requests above the
 * largest class. kmalloc_init must fill the cache table first. Both kinds of block begin with a
 * slab_header, which is how kfree, given only a pointer, finds out where the memory belongs. The
 * free lists are shared and are changed under an irq_guard.
 */
#include "mm/kmalloc.h"
#include "lib/klib.h"
#include "mm/page_alloc.h"
#include "sched/sched.h"

// Every slab and every large block starts with this header in its first page; an object's header
// is found by rounding its address down to the page (objects start within their slab's first page).
struct slab_header {
    u32 magic;
    u32 order;
    kmem_cache *cache; // null for a large block
};
inline constexpr u32 SLAB_MAGIC = 0x51ab51ab;
inline constexpr u64 SLAB_HEADER_ROOM = 64;
static_assert(sizeof(slab_header) <= SLAB_HEADER_ROOM);

extern "C" kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];

namespace {
kmem_cache ordinary[KMALLOC_SHIFT_HIGH + 1];
const char *const cache_names[KMALLOC_SHIFT_HIGH + 1] = {
    nullptr,        "kmalloc-96",   "kmalloc-192",  "kmalloc-8",   "kmalloc-16",
    "kmalloc-32",   "kmalloc-64",   "kmalloc-128",  "kmalloc-256", "kmalloc-512",
    "kmalloc-1k",   "kmalloc-2k",   "kmalloc-4k",   "kmalloc-8k"};

// Indexes 1 and 2 are the in-between sizes 96 and 192; from 3 on the index is the power of two, so
// 7 gives 128.
u32 class_size(int index) { return index == 1 ? 96 : index == 2 ? 192 : 1u << index; }

// Threads a new slab's objects onto the free list, with each free object's first eight bytes
// holding the link; that is why no class is smaller than 8. The caller holds the irq_guard.
bool grow(kmem_cache *c)
{
    void *mem = alloc_pages(c->slab_order);
    if (!mem)
        return false;
    auto *h = static_cast<slab_header *>(mem);
    h->magic = SLAB_MAGIC;
    h->order = c->slab_order;
    h->cache = c;
    char *obj = static_cast<char *>(mem) + SLAB_HEADER_ROOM;
    for (u32 i = 0; i < c->objects_per_slab; i++) {
        *reinterpret_cast<void **>(obj) = c->free_list;
        c->free_list = obj;
        obj += c->object_size;
    }
    c->slabs++;
    return true;
}

// Finds the smallest order that fits: with 4 KiB pages, 8192 + 64 bytes need order 2.
u32 order_for(u64 bytes)
{
    u32 order = 0;
    while ((PAGE_SIZE << order) < bytes)
        order++;
    return order;
}
} // namespace

// The two in-between classes are tested before the powers of two, so 70 bytes go to the 96 class
// and not to 128. Size 100 gives index 7, and -1 means larger than any class.
int kmalloc_index(size_t size)
{
    if (size <= 8)
        return 3;
    if (size > 64 && size <= 96)
        return 1;
    if (size > 128 && size <= 192)
        return 2;
    for (int i = 4; i <= KMALLOC_SHIFT_HIGH; i++)
        if (size <= (size_t{1} << i))
            return i;
    return -1;
}

void kmalloc_init()
{
    for (int i = 1; i <= KMALLOC_SHIFT_HIGH; i++) {
        kmem_cache &c = ordinary[i];
        c.object_size = class_size(i);
        c.name = cache_names[i];
        if (c.object_size + SLAB_HEADER_ROOM <= PAGE_SIZE) {
            c.slab_order = 0;
            // For the 96-byte class and 4 KiB pages this is 4032 / 96 = 42 objects.
            c.objects_per_slab = (PAGE_SIZE - SLAB_HEADER_ROOM) / c.object_size;
        } else {
            // One object per slab: it starts in the first page, as kfree's lookup needs.
            c.slab_order = order_for(c.object_size + SLAB_HEADER_ROOM);
            c.objects_per_slab = 1;
        }
        // All allocation types share the same caches, so the type makes no difference to where an
        // object comes from.
        for (int t = 0; t < NR_KMALLOC_TYPES; t++)
            kmalloc_caches[t][i] = &c;
    }
}

extern "C" void *__kmalloc_cache_noprof(kmem_cache *c, gfp_t flags, size_t size)
{
    if (!c || size > c->object_size)
        return nullptr;
    void *obj;
    {
        irq_guard guard;
        if (!c->free_list && !grow(c))
            return nullptr;
        obj = c->free_list;
        c->free_list = *static_cast<void **>(obj);
    }
    // Done after the guard ends, since the object already belongs to the caller. It also wipes the
    // old free-list link, which otherwise stays in the first eight bytes.
    if (flags & __GFP_ZERO)
        memset(obj, 0, c->object_size);
    return obj;
}

extern "C" void *__kmalloc_noprof(size_t size, gfp_t flags)
{
    if (size == 0)
        return nullptr;
    int index = kmalloc_index(size);
    if (index > 0)
        return __kmalloc_cache_noprof(kmalloc_caches[0][index], flags, size);
    // Checked before the header is added, so a huge size can neither wrap the sum nor keep
    // order_for shifting without end.
    if (size > (PAGE_SIZE << MAX_PAGE_ORDER) - SLAB_HEADER_ROOM)
        return nullptr;
    u32 order = order_for(size + SLAB_HEADER_ROOM);
    void *mem = alloc_pages(order);
    if (!mem)
        return nullptr;
    auto *h = static_cast<slab_header *>(mem);
    h->magic = SLAB_MAGIC;
    h->order = order;
    // The null cache tells kfree to give the pages back instead of using a free list.
    h->cache = nullptr;
    char *obj = static_cast<char *>(mem) + SLAB_HEADER_ROOM;
    if (flags & __GFP_ZERO)
        memset(obj, 0, size);
    return obj;
}

extern "C" void kfree(const void *p)
{
    if (!p)
        return;
    // An object at 0x5040 has its header at 0x5000. This also holds for blocks of several pages,
    // because their single object starts in the first one.
    auto *h = reinterpret_cast<slab_header *>(reinterpret_cast<u64>(p) & ~(PAGE_SIZE - 1));
    if (h->magic != SLAB_MAGIC)
        return; // not ours: leaking beats corrupting a free list
    if (!h->cache) {
        free_pages(h, h->order);
        return;
    }
    // The object goes to the head of the list and is the next one handed out; its slab stays with
    // the cache.
    irq_guard guard;
    *static_cast<void **>(const_cast<void *>(p)) = h->cache->free_list;
    h->cache->free_list = const_cast<void *>(p);
}
