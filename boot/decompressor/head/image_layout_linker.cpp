#include "head/image_layout.h"

extern "C" char _head[], boot_pgtable_area[], boot_pgtable_area_end[], _end[];

// The addresses are taken PC-relative, so they describe whichever copy is running.
image_layout running_image_layout()
{
    auto at = [](const char *p) { return reinterpret_cast<u64>(p); };
    return image_layout{
        .head = at(_head),
        .pgtable_area = at(boot_pgtable_area),
        .pgtable_area_size = at(boot_pgtable_area_end) - at(boot_pgtable_area),
        .image_end = at(_end),
    };
}
