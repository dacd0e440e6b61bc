// The direct map of physical memory at DIRECT_MAP_BASE. The entry maps the first 4 GiB; RAM
// above that is added from the memory map with 2 MiB pages.
#pragma once
#include <kavon/ktl/types.h>
#include "arch/layout.h"
#include "mm/memmap.h"

inline void *phys_to_virt(u64 phys) { return reinterpret_cast<void *>(phys + DIRECT_MAP_BASE); }
inline u64 virt_to_phys(const void *v) { return reinterpret_cast<u64>(v) - DIRECT_MAP_BASE; }
inline constexpr u64 DIRECT_MAP_EARLY_LIMIT = u64{4} << 30;

// Maps the ranges above the early limit (below 512 GiB); returns false when page tables run out.
bool direct_map_extend(const mem_ranges &ram);
// Removes the identity mapping the entry needed; null pointers fault from here on.
void direct_map_drop_identity();
// Physical address of a kernel-image address.
u64 kernel_virt_to_phys(const void *v);
