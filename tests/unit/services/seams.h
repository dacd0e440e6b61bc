#pragma once
#include "services/idr.h"
#include "services/resource.h"

// Allocations succeed this many more times, then fail (-1: always succeed).
extern int seam_fail_allocs_after;
extern int seam_live_allocs;
// The processor's id reserve as idr_reserve_pop sees it.
extern idr_entry *seam_reserve;
extern unsigned seam_reserve_nr;
extern int seam_reports;

struct seam_reset {
    seam_reset()
    {
        seam_fail_allocs_after = -1;
        seam_reports = 0;
    }
    ~seam_reset() { seam_fail_allocs_after = -1; }
};
