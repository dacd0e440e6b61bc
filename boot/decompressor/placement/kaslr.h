// State of the one placement choice choose_load_addresses makes per boot. Everything here is
// zero-initialised data, filled during that call and never reset.
#pragma once
#include <kavon/ktl/types.h>

#include "placement/placement.h"

struct kaslr_slot_area {
    u64 address;    // first slot: 2 MiB aligned
    u64 slot_count; // slots 2 MiB apart from address at which the whole image fits
};

inline constexpr u64 kaslr_slot_align = 0x200000;      // slot unit and alignment
inline constexpr u64 kaslr_gb_page = 0x40000000;       // the 1 GiB huge page
inline constexpr u64 kaslr_minimum_cap = 0x20000000;   // the lowest address may be above no more
inline constexpr u32 kaslr_slot_area_limit = 100;
inline constexpr u32 kaslr_avoid_count = 8;
inline constexpr u32 kaslr_memmap_avoid_first = 4; // avoid entries 4-7 come from "memmap"
inline constexpr u32 kaslr_memmap_region_limit = 4;
inline constexpr u64 kaslr_ceiling_4_level = u64{1} << 46;
inline constexpr u64 kaslr_ceiling_5_level = u64{1} << 52;
inline constexpr u64 kaslr_virtual_base = 0x1000000;
inline constexpr u64 kaslr_virtual_span = 0x40000000 - kaslr_virtual_base;
inline constexpr u32 kaslr_cmdline_copy_max = 2047;

// Avoid entries in their fixed order.
enum kaslr_avoid_index : u32 {
    avoid_image = 0,   // from the compressed input to the end of the decompression buffer
    avoid_initrd = 1,  // the initial RAM disk
    avoid_cmdline = 2, // the command line with its NUL
    avoid_boot_params = 3,
};

extern "C" {
extern memory_region kaslr_avoid_regions[kaslr_avoid_count];
extern kaslr_slot_area kaslr_slot_table[kaslr_slot_area_limit];
extern u32 kaslr_slot_area_count;
extern u64 kaslr_slot_total;
extern u64 kaslr_memory_ceiling;
extern int memmap_region_count;
extern u8 memmap_too_many;
extern u8 gb_huge_page_size_set;
extern u64 gb_huge_pages_to_withhold;
}

// The command-line options that shape the choice: "memmap", "mem", "hugepagesz", "hugepages".
void kaslr_parse_options(u64 cmdline);
// Walks the firmware's or the BIOS's memory map and fills the slot table with the slots at or
// above minimum.
void kaslr_collect_slots(u64 minimum, u64 image_size);
// Appends the slots of one free range, minus the 1 GiB pages withheld for huge pages.
void record_region_slots(memory_region region, u64 image_size);
// Scans [start, start + size) clipped to [minimum, ceiling) for slots clear of every obstacle.
void scan_region_for_slots(u64 start, u64 size, u64 minimum, u64 image_size);
// Scans the parts of region inside the SRAT's fixed memory; true once the slot table is full.
bool clip_region_to_immovable(memory_region region, u64 minimum, u64 image_size);
