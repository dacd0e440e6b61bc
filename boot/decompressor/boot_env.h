// What the head's page-table, exception and paging-switch code takes from the rest of the
// decompressor and the boot library.
#pragma once
#include <kavon/ktl/types.h>

struct boot_params;

extern "C" {
// Boot console and fatal errors.
[[noreturn]] void boot_error(const char *msg);
void console_putstr(const char *s);
void console_puthex(u64 value);

// The block in use; the head's pieces only pass its address on.
extern struct boot_params *current_boot_params;

// Command-line lookups over current_boot_params.
u64 get_cmdline_address();
int boot_cmdline_find_option_bool(const char *option);
}

// Byte offsets in struct boot_params of the fields these pieces read through the physical-memory
// seam (the loader's block is outside data, read field by field).
namespace bp_offset {
inline constexpr u64 efi_loader_signature = 0x1c0;
inline constexpr u64 e820_entries = 0x1e8;
inline constexpr u64 sentinel = 0x1ef;
inline constexpr u64 kernel_alignment = 0x230;
inline constexpr u64 setup_data = 0x250;
inline constexpr u64 init_size = 0x260;
inline constexpr u64 e820_table = 0x2d0;
} // namespace bp_offset

inline constexpr u32 e820_table_max = 128;
inline constexpr u32 e820_type_ram = 1;
inline constexpr u64 boot_e820_entry_size = 20;
