#include "unpack/boot_heap.h"

extern "C" {
uintptr_t boot_heap_start;
uintptr_t boot_heap_end;
uintptr_t boot_heap_cursor;
unsigned long boot_heap_live_count;
}

namespace {
alignas(64) u8 boot_heap_region[boot_heap_size];
}

void boot_heap_setup()
{
    boot_heap_start = reinterpret_cast<uintptr_t>(boot_heap_region);
    boot_heap_end = boot_heap_start + boot_heap_size;
}

extern "C" void *boot_heap_alloc(int size)
{
    if (size < 0)
        return nullptr;
    uintptr_t block = boot_heap_cursor ? boot_heap_cursor : boot_heap_start;
    block = (block + 7) & ~uintptr_t{7};
    // The cursor moves even when the request is refused: once past the end, every later request is
    // refused too, until the releases bring the live count back to 0.
    boot_heap_cursor = block + static_cast<uintptr_t>(size);
    if (boot_heap_end != 0 && boot_heap_cursor >= boot_heap_end)
        return nullptr;
    ++boot_heap_live_count;
    return reinterpret_cast<void *>(block);
}

extern "C" void boot_heap_free(void *)
{
    if (--boot_heap_live_count == 0)
        boot_heap_cursor = boot_heap_start;
}
