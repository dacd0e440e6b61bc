// The slot table: every 2 MiB-aligned address of usable memory at which the whole image fits
// clear of what the boot path still needs (the running image, the RAM disk, the command line, the
// boot parameter block, setup_data, "memmap" regions).
#include <kavon/boot_params.h>
#include <kavon/bootlib/boot_cmdline.h>
#include <kavon/efi/uefi.h>
#include <kavon/setup_data_walk.h>

// efi_soft_reserve_honoured: the EFI stub's "efi=nosoftreserve", never given on the legacy path.
#include "efi_options.h"
#include "placement/efi_info.h"
#include "placement/kaslr.h"
#include "phys_mem.h"

extern "C" {
memory_region kaslr_avoid_regions[kaslr_avoid_count];
kaslr_slot_area kaslr_slot_table[kaslr_slot_area_limit];
u32 kaslr_slot_area_count;
u64 kaslr_slot_total;
u64 kaslr_memory_ceiling;
int memmap_region_count;
u8 memmap_too_many;
u8 gb_huge_page_size_set;
u64 gb_huge_pages_to_withhold;
}

namespace {

constexpr u32 efi_conventional_memory = 7;
constexpr u32 efi_unaccepted_memory = 15;
constexpr u64 efi_memory_more_reliable = 1ull << 16;
constexpr u64 efi_memory_specific_purpose = 1ull << 18;
constexpr u64 efi_page_size = 4096;
constexpr u32 e820_ram = 1;
constexpr u32 e820_table_limit = 128;

bool slot_table_full() { return kaslr_slot_area_count >= kaslr_slot_area_limit; }

// End of [start, start + size), saturated at the top of the address space: a firmware range that
// claims to wrap ends there.
u64 region_end(u64 start, u64 size) { return size > ~u64{0} - start ? ~u64{0} : start + size; }

// Rounds up to a power of two; a value above the last multiple stays at that multiple, below it.
u64 align_up(u64 value, u64 align)
{
    u64 last = ~u64{0} & ~(align - 1);
    return value > last ? last : (value + align - 1) & ~(align - 1);
}

void append_slot_area(u64 start, u64 size, u64 image_size)
{
    if (slot_table_full())
        return;
    u64 slots = (size - image_size) / kaslr_slot_align + 1;
    kaslr_slot_table[kaslr_slot_area_count++] = {start, slots};
    kaslr_slot_total += slots;
}

struct obstacle {
    bool found = false;
    memory_region region{};

    // Keeps the candidate when it overlaps [start, end) and starts below what was found so far.
    void consider(memory_region r, u64 start, u64 end)
    {
        if (r.size == 0 || r.start >= end || region_end(r.start, r.size) <= start)
            return;
        if (!found || r.start < region.start) {
            found = true;
            region = r;
        }
    }
};

obstacle lowest_obstacle(u64 start, u64 end)
{
    obstacle low;
    for (const memory_region &r : kaslr_avoid_regions)
        low.consider(r, start, end);
    setup_data_for_each_range(current_boot_params->hdr.setup_data, phys_mem_reader{},
                              [&](u64 at, u64 size) { low.consider({at, size}, start, end); });
    return low;
}

void walk_efi_map(const boot_params &bp, u64 minimum, u64 image_size)
{
    const efi_info &ei = bp.efi_info;
    u64 map = ei.efi_memmap | u64{ei.efi_memmap_hi} << 32;
    u32 stride = ei.efi_memdesc_size;
    // A stride shorter than the descriptor's fields would read past each one (and 0 would divide
    // by zero); such a map gives nothing.
    u32 count = stride >= sizeof(efi_memory_desc_t) ? ei.efi_memmap_size / stride : 0;

    auto descriptor = [&](u32 i) {
        efi_memory_desc_t d;
        phys_read_bytes(map + u64{i} * stride, &d, sizeof(d));
        return d;
    };
    bool reliable_only = false;
    for (u32 i = 0; i < count && !reliable_only; i++)
        reliable_only = descriptor(i).attribute & efi_memory_more_reliable;

    for (u32 i = 0; i < count; i++) {
        efi_memory_desc_t d = descriptor(i);
        if (d.type != efi_conventional_memory && d.type != efi_unaccepted_memory)
            continue;
        if (efi_soft_reserve_honoured() && (d.attribute & efi_memory_specific_purpose))
            continue;
        if (reliable_only && !(d.attribute & efi_memory_more_reliable))
            continue;
        u64 pages_limit = ~u64{0} / efi_page_size;
        u64 size = d.num_pages > pages_limit ? pages_limit * efi_page_size : d.num_pages * efi_page_size;
        if (clip_region_to_immovable({d.phys_addr, size}, minimum, image_size))
            return;
    }
}

void walk_e820(const boot_params &bp, u64 minimum, u64 image_size)
{
    u32 entries = bp.e820_entries < e820_table_limit ? bp.e820_entries : e820_table_limit;
    for (u32 i = 0; i < entries; i++) {
        const boot_e820_entry &e = bp.e820_table[i];
        if (e.type != e820_ram)
            continue;
        if (clip_region_to_immovable({e.addr, e.size}, minimum, image_size))
            return;
    }
}

} // namespace

void record_region_slots(memory_region region, u64 image_size)
{
    if (gb_huge_pages_to_withhold == 0) {
        append_slot_area(region.start, region.size, image_size);
        return;
    }
    u64 end = region_end(region.start, region.size);
    u64 first = align_up(region.start, kaslr_gb_page);
    u64 last = end & ~(kaslr_gb_page - 1);
    if (first >= last) {
        append_slot_area(region.start, region.size, image_size);
        return;
    }
    if (first - region.start >= image_size)
        append_slot_area(region.start, first - region.start, image_size);
    u64 whole = (last - first) / kaslr_gb_page;
    u64 n = gb_huge_pages_to_withhold < whole ? gb_huge_pages_to_withhold : whole;
    gb_huge_pages_to_withhold -= n;
    u64 tail = first + n * kaslr_gb_page;
    if (end - tail >= image_size)
        append_slot_area(tail, end - tail, image_size);
}

void scan_region_for_slots(u64 start, u64 size, u64 minimum, u64 image_size)
{
    u64 cursor = start > minimum ? start : minimum;
    u64 end = region_end(start, size);
    if (end > kaslr_memory_ceiling)
        end = kaslr_memory_ceiling;
    while (!slot_table_full()) {
        cursor = align_up(cursor, kaslr_slot_align);
        if (cursor > end || end - cursor < image_size)
            return;
        obstacle low = lowest_obstacle(cursor, end);
        if (!low.found) {
            record_region_slots({cursor, end - cursor}, image_size);
            return;
        }
        if (low.region.start >= cursor && low.region.start - cursor >= image_size)
            record_region_slots({cursor, low.region.start - cursor}, image_size);
        cursor = region_end(low.region.start, low.region.size);
    }
}

bool clip_region_to_immovable(memory_region region, u64 minimum, u64 image_size)
{
    if (immovable_region_count == 0) {
        scan_region_for_slots(region.start, region.size, minimum, image_size);
        return slot_table_full();
    }
    u64 end = region_end(region.start, region.size);
    for (int i = 0; i < immovable_region_count; i++) {
        const memory_region &fixed = immovable_regions[i];
        u64 fixed_end = region_end(fixed.start, fixed.size);
        u64 lo = region.start > fixed.start ? region.start : fixed.start;
        u64 hi = end < fixed_end ? end : fixed_end;
        if (lo >= hi)
            continue;
        scan_region_for_slots(lo, hi - lo, minimum, image_size);
        if (slot_table_full())
            return true;
    }
    return false;
}

void kaslr_collect_slots(u64 minimum, u64 image_size)
{
    const boot_params &bp = *current_boot_params;
    if (efi_boot_type(&bp) != EFI_TYPE_NONE)
        walk_efi_map(bp, minimum, image_size);
    else
        walk_e820(bp, minimum, image_size);
}
