// The EFI starts of the boot image, the main flow they all reach and its last steps: placing the
// kernel core, leaving boot services with the memory map converted, and the jump into the kernel
// core.
#pragma once
#include "efi_call.h"

#include <kavon/boot_params.h>
#include <kavon/efi/kavon_tables.h>
#include <kavon/setup_data.h>

extern "C" {
// Address of the first of "mem=", "memmap=", "hugepages=" (in that order) found at a word start
// of the command line, any occurrence of the word counting, or 0. Set by efi_memmap_override_scan.
extern const char *memmap_override_option;

// The PE entry after its assembly part: builds a boot_params page and the command line.
[[noreturn]] void efi_pe_image_main(u64 handle, u64 system_table);
// The one routine every EFI start reaches. Ends in the kernel core or in the firmware's Exit.
[[noreturn]] void efi_stub_entry(u64 handle, u64 system_table, boot_params *bp);

void efi_memmap_override_scan(const char *cmdline);
// The decompression-stage error callback of the EFI path: a warning, and back.
void efi_decompress_warn(const char *message);
// Allocates, unpacks and relocates the kernel core; *kernel_addr and *entry_offset on success.
efi_status_t efi_place_kernel(boot_params *bp, u64 *kernel_addr, u64 *entry_offset);

// Jumps to address with RSI = bp on a 16-byte aligned stack (the processor seam).
[[noreturn]] void efi_enter_kernel(u64 address, boot_params *bp);
}

// What the exit-boot callback fills and checks.
struct exit_boot_context {
    boot_params *bp;
    efi_info *info;
    // The memory-map extension record (0 when the map needed none) and its size in bytes.
    struct setup_data *extension;
    u32 extension_size;
};

using exit_boot_callback = efi_status_t (*)(efi_memmap_snapshot *map, exit_boot_context *ctx);

// Where a failure of exit_boot happened: before the first ExitBootServices call the firmware is
// still in charge; from that call on it may not be.
enum class exit_boot_stage : u8 { firmware_available, exit_attempted };

extern "C" {
// Ends boot services and converts the final map into boot_params (and the extension).
efi_status_t exit_boot(u64 handle, boot_params *bp, exit_boot_stage *stage);
efi_status_t efi_leave_boot_services(u64 handle, exit_boot_context *ctx, exit_boot_callback callback,
                                     exit_boot_stage *stage);
// Fills efi_info from the map, and refuses a map whose conversion would not fit the e820 table
// and the extension (the last check before boot services end).
efi_status_t exit_boot_fill_efi_info(efi_memmap_snapshot *map, exit_boot_context *ctx);
}

// e820 entries a map of nd descriptors (stride apart) converts to, after merging; types above 15
// give none.
u32 efi_memmap_e820_count(u64 descriptors, u32 stride, u32 nd);
// Writes the conversion into bp's e820_table and, beyond 128 entries, the extension's records
// (room for capacity of them), in the same pass that counts them (efi_memmap_e820_count is that
// pass with nothing written). Returns the entries written in all, or -1 when they don't fit; the
// table is then left empty.
s64 efi_memmap_to_e820(u64 descriptors, u32 stride, u32 nd, boot_params *bp, struct setup_data *extension,
                       u32 capacity);
