// The placement code's tables and counters, and the boot heap, as a boot starts them: zero. A boot
// runs choose_load_addresses once; tests and the fuzz target run it again and again.
#pragma once
#include <cstring>

#include "placement/kaslr.h"
#include "unpack/boot_heap.h"

inline void placement_fresh_state()
{
    boot_heap_setup();
    boot_heap_cursor = 0;
    boot_heap_live_count = 0;
    std::memset(kaslr_avoid_regions, 0, sizeof(kaslr_avoid_regions));
    std::memset(kaslr_slot_table, 0, sizeof(kaslr_slot_table));
    kaslr_slot_area_count = 0;
    kaslr_slot_total = 0;
    kaslr_memory_ceiling = 0;
    memmap_region_count = 0;
    memmap_too_many = 0;
    gb_huge_page_size_set = 0;
    gb_huge_pages_to_withhold = 0;
    immovable_region_count = 0; // its entries are written before they are read
}
