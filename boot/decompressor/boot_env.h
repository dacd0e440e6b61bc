// What the head's page-table, exception and paging-switch code takes from the rest of the
// decompressor (its console) and from the boot library (current_boot_params, the command-line
// lookups).
#pragma once
#include <kavon/boot_params.h>
#include <kavon/bootlib/boot_cmdline.h>
#include <kavon/ktl/types.h>

#include <stddef.h>

#include "console/console.h"

// Byte offsets of the fields these pieces read through the physical-memory seam: the block is
// the loader's, read field by field like other outside data.
namespace bp_offset {
inline constexpr u64 efi_loader_signature =
    offsetof(boot_params, efi_info) + offsetof(efi_info, efi_loader_signature);
inline constexpr u64 e820_entries = offsetof(boot_params, e820_entries);
inline constexpr u64 sentinel = offsetof(boot_params, sentinel);
inline constexpr u64 kernel_alignment = offsetof(boot_params, hdr) + offsetof(setup_header, kernel_alignment);
inline constexpr u64 setup_data = offsetof(boot_params, hdr) + offsetof(setup_header, setup_data);
inline constexpr u64 init_size = offsetof(boot_params, hdr) + offsetof(setup_header, init_size);
inline constexpr u64 e820_table = offsetof(boot_params, e820_table);
} // namespace bp_offset
