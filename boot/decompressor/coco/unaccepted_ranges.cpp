// The unaccepted-memory table's bookkeeping: recording the unaccepted ranges of the final EFI
// memory map, and accepting what a range still holds unaccepted before the boot path writes to
// it. A table in use has a unit that is not 0: tables of unit 0 are refused where they are found.
#include "coco/unaccepted_memory.h"

#include <kavon/bootlib/bitmap.h>

namespace {

// Bit positions are 32-bit: a bitmap longer than this many bytes is used up to that length only,
// and the memory beyond its shortened window is accepted like any other memory outside a window.
constexpr u64 max_bitmap_bytes = 0xffffffffull / 8;

struct table_window {
    u64 base;
    u64 unit;
    u32 bits;
    u64 end; // first byte past the window; saturates at the top of the address space
};

table_window window_of(const efi_unaccepted_memory &t)
{
    table_window w{t.phys_base, t.unit_size, 0, 0};
    w.bits = static_cast<u32>((t.size < max_bitmap_bytes ? t.size : max_bitmap_bytes) * 8);
    u64 bytes;
    if (__builtin_mul_overflow(u64{w.bits}, w.unit, &bytes) || __builtin_add_overflow(w.base, bytes, &w.end))
        w.end = ~u64{0};
    return w;
}

constexpr u64 min(u64 a, u64 b) { return a < b ? a : b; }
constexpr u64 max(u64 a, u64 b) { return a > b ? a : b; }

} // namespace

extern "C" {

efi_unaccepted_memory *unaccepted_bitmap_table;

void unaccepted_range_record(u64 start, u64 end)
{
    efi_unaccepted_memory *t = unaccepted_bitmap_table;
    // Without a table nothing can be left for later: the range is made usable now.
    if (!t) {
        accept_memory_range(start, end);
        return;
    }
    const table_window w = window_of(*t);

    if (end - start < 2 * w.unit) {
        accept_memory_range(start, end);
        return;
    }
    if (start % w.unit) {
        const u64 up = start - start % w.unit + w.unit;
        accept_memory_range(start, up);
        start = up;
    }
    if (end % w.unit) {
        const u64 down = end - end % w.unit;
        accept_memory_range(down, end);
        end = down;
    }
    if (start < w.base) {
        accept_memory_range(start, min(end, w.base));
        if (end <= w.base)
            return;
        start = w.base;
    }
    // A range reaching past the window keeps only its part inside; one wholly above it has
    // nothing to record.
    if (end > w.end) {
        accept_memory_range(max(start, w.end), end);
        if (start >= w.end)
            return;
        end = w.end;
    }
    const u64 first = (start - w.base) / w.unit;
    const u64 last = (end - w.base) / w.unit;
    __bitmap_set(t->bitmap, static_cast<u32>(first), static_cast<u32>(last - first));
}

void unaccepted_range_accept(u64 start, u64 size)
{
    efi_unaccepted_memory *t = unaccepted_bitmap_table;
    if (!t)
        return;
    const table_window w = window_of(*t);
    const u64 end = start + size;
    if (end < w.base)
        return;

    u64 first = (max(start, w.base) - w.base) / w.unit;
    const u64 span = min(end - w.base, w.end - w.base);
    const u32 last = static_cast<u32>(span / w.unit + (span % w.unit != 0));
    while (first < last) {
        const u32 run_start = _find_next_bit(t->bitmap, last, static_cast<u32>(first));
        if (run_start >= last)
            return;
        const u32 run_end = _find_next_zero_bit(t->bitmap, last, run_start + 1);
        accept_memory_range(w.base + run_start * w.unit, w.base + run_end * w.unit);
        __bitmap_clear(t->bitmap, run_start, run_end - run_start);
        first = u64{run_end} + 1;
    }
}

} // extern "C"
