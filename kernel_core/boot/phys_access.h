// Seam for reading physical memory handed over by the boot path: the kernel maps through its
// direct map, host tests through a fake. Returns null when [phys, phys + len) is not readable.
#pragma once
#include <kavon/ktl/types.h>

struct phys_access {
    const void *(*map)(void *ctx, u64 phys, u64 len);
    void *ctx;

    const void *get(u64 phys, u64 len) const { return map(ctx, phys, len); }
};
