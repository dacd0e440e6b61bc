// The decompressor's choice of where the kernel core goes, and what it needs from the firmware to
// make it: the ACPI root pointer and the memory the SRAT says can never be unplugged.
#pragma once
#include <kavon/ktl/types.h>

#include "later_steps.h"

// A physical range [start, start + size); a size of 0 overlaps nothing.
struct memory_region {
    u64 start;
    u64 size;
};

inline constexpr u32 immovable_region_limit = 2048;

extern "C" {
// Filled by collect_srat_fixed_regions; immovable_region_count entries are used, and 0 means the
// placement may use any usable memory.
extern memory_region immovable_regions[immovable_region_limit];
extern int immovable_region_count;
// The not hot-pluggable memory ranges of the SRAT, as a count of immovable_regions (0: none found,
// or no restriction should apply).
int collect_srat_fixed_regions();
// The boot path's one entropy source; purpose names the caller and changes nothing.
unsigned long kaslr_get_random_long(const char *purpose);
}
