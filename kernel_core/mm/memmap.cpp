/*
 * Builds a sorted, non-overlapping list of page-aligned RAM ranges in a caller-owned fixed array.
 * RAM entries are collected and merged first, then the other entries and the reserved regions are
 * cut out one at a time. Each cut re-sorts the list, since removal and splitting leave it out of
 * order.
 */
#include "mm/memmap.h"

namespace {
constexpr u64 PAGE = 4096;
constexpr u64 MAX_ADDR = ~u64{0} & ~(PAGE - 1);

// End of [addr, addr + size), clamped where the sum wraps.
u64 entry_end(u64 addr, u64 size) { return size > ~u64{0} - addr ? ~u64{0} : addr + size; }
u64 round_down(u64 v) { return v & ~(PAGE - 1); }
// The clamp keeps v + PAGE - 1 from wrapping to a small address near the top of the address space.
u64 round_up(u64 v) { return v > MAX_ADDR ? MAX_ADDR : (v + PAGE - 1) & ~(PAGE - 1); }

void push(mem_ranges &out, u64 start, u64 end)
{
    if (start >= end)
        return;
    if (out.count == MEM_RANGES_MAX) {
        out.overflow = true;
        return;
    }
    out.r[out.count++] = {start, end};
}

void sort_and_merge(mem_ranges &m)
{
    for (u32 i = 1; i < m.count; i++) {
        mem_range x = m.r[i];
        u32 j = i;
        while (j > 0 && m.r[j - 1].start > x.start) {
            m.r[j] = m.r[j - 1];
            j--;
        }
        m.r[j] = x;
    }
    u32 w = 0;
    for (u32 i = 0; i < m.count; i++) {
        // Ranges that only touch are joined too, which frees slots for later splits.
        if (w > 0 && m.r[i].start <= m.r[w - 1].end) {
            if (m.r[i].end > m.r[w - 1].end)
                m.r[w - 1].end = m.r[i].end;
        } else {
            m.r[w++] = m.r[i];
        }
    }
    m.count = w;
}
} // namespace

void mem_ranges_subtract(mem_ranges &ranges, u64 start, u64 end)
{
    start = round_down(start);
    end = round_up(end);
    if (start >= end)
        return;
    for (u32 i = 0; i < ranges.count; i++) {
        mem_range &r = ranges.r[i];
        if (end <= r.start || start >= r.end)
            continue;
        if (start <= r.start && end >= r.end) {
            // Whole range goes: move the last one here and look at this slot again.
            ranges.r[i] = ranges.r[--ranges.count];
            // In slot 0 this wraps, and the loop's increment brings i back to 0.
            i--;
            continue;
        }
        if (start > r.start && end < r.end) {
            // A hole splits the range: [0x1000, 0x9000) minus [0x3000, 0x5000) leaves [0x1000,
            // 0x3000) here and appends [0x5000, 0x9000). With a full table the tail is dropped and
            // overflow set.
            u64 tail_start = end, tail_end = r.end;
            r.end = start;
            push(ranges, tail_start, tail_end);
            continue;
        }
        if (start <= r.start)
            r.start = end;
        else
            r.end = start;
    }
    sort_and_merge(ranges);
}

void memmap_usable(const boot_e820_entry *entries, u32 n, const mem_range *reserved, u32 nreserved,
                   mem_ranges &out)
{
    out.count = 0;
    out.overflow = false;
    for (u32 i = 0; i < n; i++) {
        if (entries[i].type != E820_TYPE_RAM || entries[i].size == 0)
            continue;
        u64 end = entry_end(entries[i].addr, entries[i].size);
        push(out, round_up(entries[i].addr), round_down(end));
    }
    sort_and_merge(out);
    // A second pass, because a non-RAM entry may be listed before the RAM it overlaps and would
    // then find nothing to cut.
    for (u32 i = 0; i < n; i++) {
        if (entries[i].type == E820_TYPE_RAM || entries[i].size == 0)
            continue;
        mem_ranges_subtract(out, entries[i].addr, entry_end(entries[i].addr, entries[i].size));
    }
    for (u32 i = 0; i < nreserved; i++)
        mem_ranges_subtract(out, reserved[i].start, reserved[i].end);
}

u64 mem_ranges_total(const mem_ranges &ranges)
{
    u64 total = 0;
    for (u32 i = 0; i < ranges.count; i++)
        total += ranges.r[i].end - ranges.r[i].start;
    return total;
}
