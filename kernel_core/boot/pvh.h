// The PVH start-of-day record (Xen public interface, arch-x86/hvm/start_info.h) and its
// conversion into a boot_params for the normal entry.
#pragma once
#include "boot/boot_records.h"
#include "boot/phys_access.h"

inline constexpr u32 HVM_START_MAGIC = 0x336ec578;

struct hvm_start_info {
    u32 magic;
    u32 version;
    u32 flags;
    u32 nr_modules;
    u64 modlist_paddr;
    u64 cmdline_paddr;
    u64 rsdp_paddr;
    u64 memmap_paddr;   // version 1 and later
    u32 memmap_entries; // version 1 and later
    u32 reserved;
} KAVON_PACKED;
static_assert(sizeof(hvm_start_info) == 56);
static_assert(__builtin_offsetof(hvm_start_info, modlist_paddr) == 16);
static_assert(__builtin_offsetof(hvm_start_info, memmap_paddr) == 40);
static_assert(__builtin_offsetof(hvm_start_info, memmap_entries) == 48);

struct hvm_modlist_entry {
    u64 paddr;
    u64 size;
    u64 cmdline_paddr;
    u64 reserved;
} KAVON_PACKED;
static_assert(sizeof(hvm_modlist_entry) == 32);

struct hvm_memmap_table_entry {
    u64 addr;
    u64 size;
    u32 type;
    u32 reserved;
} KAVON_PACKED;
static_assert(sizeof(hvm_memmap_table_entry) == 24);

// Fills `bp` (zeroed first) from the record at `start_info`: memory map (at most 128 entries),
// first module as the RAM disk, ACPI root pointer, and the command line, copied into `cmdline`
// (NUL-terminated, at most size - 1 characters) whose physical address is `cmdline_phys`.
// Returns false when the record is missing or has the wrong magic; `bp` is then an empty block.
bool pvh_to_boot_params(u64 start_info, const phys_access &mem, boot_params &bp, char *cmdline,
                        size_t cmdline_size, u64 cmdline_phys);

// How the kernel was started, for start_kernel to report: through the PVH entry or not, and
// whether its record was there.
struct pvh_start_state {
    bool used;
    bool record_valid;
    u32 record_phys;
    u32 record_magic; // the word where the magic should be (0 when it could not be read)
};
const pvh_start_state &pvh_start();
