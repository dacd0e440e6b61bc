// pages [mark|same]: the page allocator's free memory by block order and its largest free block;
// "mark" keeps the figures, "same" fails unless the free memory is what it was at the mark and
// the largest free block is at least as large (what load and unload cycles must leave behind).
#include "lib/klib.h"
#include "mm/page_alloc.h"
#include "script/script.h"

namespace {
struct page_figures {
    u64 blocks[MAX_PAGE_ORDER + 1];
    int largest;
    u64 free_kib() const
    {
        u64 kib = 0;
        for (u32 o = 0; o <= MAX_PAGE_ORDER; o++)
            kib += blocks[o] * (PAGE_SIZE << o) / 1024;
        return kib;
    }
};

page_figures mark;
bool marked;

page_figures read_figures()
{
    page_figures f;
    page_alloc_free_by_order(f.blocks, f.largest);
    return f;
}

void show(script_context &ctx, const char *what, const page_figures &f)
{
    char orders[(MAX_PAGE_ORDER + 1) * 24];
    size_t n = 0;
    for (u32 o = 0; o <= MAX_PAGE_ORDER; o++)
        n += snprintf(orders + n, sizeof(orders) - n, " %u:%lu", o, f.blocks[o]);
    ctx.printf("pages%s: free %lu KiB, largest block order %d (%lu KiB), blocks by order%s\n", what,
               f.free_kib(), f.largest, f.largest < 0 ? 0 : (PAGE_SIZE << f.largest) / 1024, orders);
}

int cmd_pages(script_context &ctx, int argc, char **argv)
{
    if (argc > 2)
        return -22;
    page_figures now = read_figures();
    if (argc == 1) {
        show(ctx, "", now);
        return 0;
    }
    if (strcmp(argv[1], "mark") == 0) {
        mark = now;
        marked = true;
        show(ctx, " mark", now);
        return 0;
    }
    if (strcmp(argv[1], "same") != 0 || !marked)
        return -22;
    show(ctx, " now", now);
    if (now.free_kib() != mark.free_kib() || now.largest < mark.largest) {
        ctx.printf("pages: FAIL: free %lu KiB and largest order %d, at the mark %lu KiB and %d\n",
                   now.free_kib(), now.largest, mark.free_kib(), mark.largest);
        return -5;
    }
    ctx.printf("pages: same as at the mark\n");
    return 0;
}
} // namespace

SCRIPT_COMMAND(script_cmd_pages, "pages", "[mark|same]", cmd_pages);
