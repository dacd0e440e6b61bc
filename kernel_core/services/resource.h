// I/O-port resources: regions reserved under a root, with no overlap among the busy ones.
#pragma once
#include <kavon/kernel/base.h>

inline constexpr unsigned long IORESOURCE_IO = 0x100;
inline constexpr unsigned long IORESOURCE_BUSY = 0x80000000;

// Seams: records of requested regions.
resource *resource_record_alloc();
void resource_record_free(resource *r);
// The lock over every resource tree (a sleeping lock in the kernel core).
void resource_tree_lock();
void resource_tree_unlock();
struct resource_tree_guard {
    resource_tree_guard() { resource_tree_lock(); }
    ~resource_tree_guard() { resource_tree_unlock(); }
    resource_tree_guard(const resource_tree_guard &) = delete;
    resource_tree_guard &operator=(const resource_tree_guard &) = delete;
};

extern "C" {
extern resource ioport_resource;
// The region [start, start + n) as a busy child of root, or null when it overlaps one already
// reserved, lies outside root or is empty.
resource *__request_region(resource *root, resource_size_t start, resource_size_t n,
                           const char *name, int flags);
// Releases the region reserved with exactly that start and length; anything else is reported
// and changes nothing.
void __release_region(resource *root, resource_size_t start, resource_size_t n);
}
// Resource conflicts and failed releases are reported through this (a kernel log line).
void resource_report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
