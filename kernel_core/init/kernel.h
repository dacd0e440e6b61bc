// What start_kernel learned at boot, for the rest of the kernel core and the script commands.
#pragma once
#include <kavon/ktl/span.h>
#include "mm/memmap.h"

struct kernel_boot_state {
    u64 boot_params_phys;     // where the boot path left its block
    u64 cmdline_phys;         // 0 when the built-in command line is in use
    ktl::span<const u8> ramdisk; // empty when there is none
    // Its leading part that reads as archives: what the file commands and the loader see.
    ktl::span<const u8> ramdisk_files;
    u64 ramdisk_phys;
    const boot_e820_entry *e820; // the whole memory map (boot_params and overflow records)
    u32 e820_count;
    mem_ranges usable;        // RAM handed to the page allocator
    mem_range reserved[32];
    u32 nreserved;
    bool sentinel_cleaned;    // the block came with its sentinel set
    bool debug_exit;          // "kavon.debug_exit": the script may end QEMU through port 0xf4
};

extern kernel_boot_state kernel_boot;

// Ends the machine through isa-debug-exit when enabled; otherwise halts.
[[noreturn]] void kernel_exit(int status);
