// The decompressor's boot heap: a bump allocator over a fixed region of its zero-initialised data,
// the only working memory of the kernel unpacking and the address randomisation. Blocks are never
// reclaimed one by one; the heap is empty again once every block handed out has been released.
#pragma once
#include <kavon/ktl/types.h>

inline constexpr u32 boot_heap_size = 0x30000;

extern "C" {
// The region's bounds (0 until boot_heap_setup), the next free address (0 = at the start) and the
// number of blocks handed out and not yet released.
extern uintptr_t boot_heap_start;
extern uintptr_t boot_heap_end;
extern uintptr_t boot_heap_cursor;
extern unsigned long boot_heap_live_count;

// An 8-byte-aligned block of size bytes, or null (negative size, or no room left).
void *boot_heap_alloc(int size);
// Releases one block (the argument itself is not looked at).
void boot_heap_free(void *block);
}

// Points the heap bounds at the heap region.
void boot_heap_setup();
