/*
 * Reserves and releases ranges as children of a root, in a sibling list sorted by start. Both
 * functions walk a pointer to the link itself, so the first child needs no special case.
 */
#include "services/resource.h"

extern "C" resource *__request_region(resource *root, resource_size_t start, resource_size_t n,
                                      const char *name, int flags)
{
    // Comparing n - 1 with the room after start avoids overflow: for a root ending at 0xffff,
    // start 0xfff0 allows n up to 16.
    if (n == 0 || start < root->start || start > root->end || n - 1 > root->end - start)
        return nullptr;
    const resource_size_t end = start + n - 1;
    resource_tree_guard guard;
    resource **link = &root->child;
    for (; *link; link = &(*link)->sibling) {
        resource *c = *link;
        // Sorted order means no later child can overlap, and link is the insertion point.
        if (c->start > end)
            break;
        if (c->end >= start)
            return nullptr; // overlaps c
    }
    resource *r = resource_record_alloc();
    if (!r)
        return nullptr;
    r->start = start;
    r->end = end;
    // Only the pointer is kept, so the string must outlive the region.
    r->name = name;
    r->flags = (root->flags & IORESOURCE_IO) | unsigned(flags) | IORESOURCE_BUSY;
    r->desc = 0;
    r->parent = root;
    r->child = nullptr;
    r->sibling = *link;
    *link = r;
    return r;
}

extern "C" void __release_region(resource *root, resource_size_t start, resource_size_t n)
{
    const resource_size_t end = start + n - 1;
    resource_tree_guard guard;
    for (resource **link = &root->child; *link; link = &(*link)->sibling) {
        resource *c = *link;
        if (c->start == start && c->end == end) {
            *link = c->sibling;
            resource_record_free(c);
            return;
        }
        if (c->start > end)
            break;
    }
    // The tree lock is still held during this report.
    resource_report("Trying to free nonexistent resource <%#018llx-%#018llx>\n",
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}
