// Where the running copy of the protected-mode part lies. The linker script places the pieces;
// image_layout_linker.cpp reads its symbols, host tests describe a fake image.
#pragma once
#include <kavon/ktl/types.h>

struct image_layout {
    u64 head;              // _head: start of the protected-mode part
    u64 pgtable_area;      // first page of the page-table area (the head's tables start here)
    u64 pgtable_area_size; // bytes of the page-table area, up to the paging switch's page
    u64 image_end;         // end of the image's memory
};

// Size of the head's own 4 GiB identity map at the start of the page-table area: one top
// table, one PUD page, four PMD pages.
inline constexpr u64 head_ident_map_size = 6 * 4096;

image_layout running_image_layout();
