// Usable RAM from the firmware memory map, minus what must not be handed out: the regions the
// boot path handed over (kernel image, boot_params, command line, RAM disk, setup_data records)
// and the map's own non-RAM entries, which win where they overlap RAM.
#pragma once
#include <kavon/e820.h>
#include <kavon/ktl/types.h>

struct mem_range {
    u64 start;
    u64 end; // exclusive
};

inline constexpr u32 MEM_RANGES_MAX = 256;

struct mem_ranges {
    mem_range r[MEM_RANGES_MAX];
    u32 count;
    // Set when a range had to be dropped for lack of room (the result is then incomplete).
    bool overflow;
};

// Page-granular: RAM is rounded inwards, everything removed from it outwards.
void memmap_usable(const boot_e820_entry *entries, u32 n, const mem_range *reserved, u32 nreserved,
                   mem_ranges &out);
// Removes [start, end) (rounded outwards to pages) from every range.
void mem_ranges_subtract(mem_ranges &ranges, u64 start, u64 end);
u64 mem_ranges_total(const mem_ranges &ranges);
