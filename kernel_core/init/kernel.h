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
    // The EFI stub's seed table: its size once its bytes went into the random source, and a
    // fingerprint of them (a digest, never the bytes) that tells two boots' seeds apart.
    bool seed_consumed;
    u32 seed_size;
    u8 seed_fingerprint[8];
    u64 event_log_table;      // the stub's copy of the TPM event log, 0 when there is none
};

extern kernel_boot_state kernel_boot;

// Reads what the EFI stub left in the configuration tables: mixes the seed into the random source
// and names the Secure Boot state in the log.
void efi_boot_tables_init();

// Ends the machine through isa-debug-exit when enabled; otherwise halts.
[[noreturn]] void kernel_exit(int status);
