// The direct map of physical memory at DIRECT_MAP_BASE. The entry maps the first 4 GiB; RAM
// above that (below 512 GiB) is added from the memory map before anything is allocated, with
// 1 GiB pages where a whole gigabyte is RAM and the processor has them, else 2 MiB pages whose
// directories come from the image's early-allocation area.
#pragma once
#include <kavon/ktl/types.h>
#include "arch/layout.h"
#include "mm/memmap.h"

inline void *phys_to_virt(u64 phys) { return reinterpret_cast<void *>(phys + DIRECT_MAP_BASE); }
inline u64 virt_to_phys(const void *v) { return reinterpret_cast<u64>(v) - DIRECT_MAP_BASE; }
inline constexpr u64 DIRECT_MAP_EARLY_LIMIT = u64{4} << 30;
inline constexpr u64 DIRECT_MAP_LIMIT = u64{1} << 39;

// Maps the RAM ranges above the early limit; false when the early-allocation area ran out (the
// ranges mapped so far stay).
bool direct_map_extend(const mem_ranges &ram);
// Pages mapped above the early limit so far, by size.
void direct_map_counts(u64 &gib, u64 &mib2);
// Whether [phys, phys + len) is reachable through the direct map.
bool direct_map_covers(u64 phys, u64 len);
// Removes the identity mapping the entry needed; null pointers fault from here on.
void direct_map_drop_identity();
// Physical address of a kernel-image address.
u64 kernel_virt_to_phys(const void *v);
