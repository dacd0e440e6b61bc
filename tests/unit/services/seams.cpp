// Host stand-ins for the allocator and lock seams of the service logic. Allocation can be made
// to fail from a test.
#include "seams.h"

#include <cstdlib>

int seam_fail_allocs_after = -1;
int seam_live_allocs = 0;
idr_entry *seam_reserve = nullptr;
unsigned seam_reserve_nr = 0;
int seam_reports = 0;

namespace {
// Counts down on each allocation it allows and then stays at 0, so failures go on until a test or
// seam_reset changes the counter. With 2, two calls succeed and the third fails.
bool allocation_allowed()
{
    if (seam_fail_allocs_after < 0)
        return true;
    if (seam_fail_allocs_after == 0)
        return false;
    seam_fail_allocs_after--;
    return true;
}
} // namespace

idr_entry *idr_entry_alloc(gfp_t)
{
    if (!allocation_allowed())
        return nullptr;
    // Counted only once the allocation is allowed, so a simulated failure leaves the balance that
    // the fixtures check at zero unchanged.
    seam_live_allocs++;
    return static_cast<idr_entry *>(calloc(1, sizeof(idr_entry)));
}
void idr_entry_free(idr_entry *e)
{
    seam_live_allocs--;
    free(e);
}
idr_entry *idr_reserve_pop()
{
    void *nodes = seam_reserve;
    idr_entry *e = idr_reserve_take(seam_reserve_nr, nodes);
    seam_reserve = static_cast<idr_entry *>(nodes);
    return e;
}

resource *resource_record_alloc()
{
    if (!allocation_allowed())
        return nullptr;
    seam_live_allocs++;
    return static_cast<resource *>(calloc(1, sizeof(resource)));
}
void resource_record_free(resource *r)
{
    seam_live_allocs--;
    free(r);
}
void resource_tree_lock() {}
void resource_tree_unlock() {}
// Drops the text and counts the call, so tests can tell that a report was made but not what it
// said.
void resource_report(const char *, ...) { seam_reports++; }

extern "C" void boot_warn(const char *) {}
