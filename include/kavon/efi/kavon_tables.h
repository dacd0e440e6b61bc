// Configuration tables the EFI boot stub installs for the kernel core, and the device path under
// which a boot loader offers the initial RAM disk. Read by the stub and by the kernel core.
#pragma once
#include <kavon/efi/uefi.h>

// The stub's copy of the firmware memory map; installed as a configuration table when it is the
// final map.
inline constexpr efi_guid KAVON_MEMMAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

struct KAVON_PACKED efi_memmap_snapshot {
    u64 map_bytes;         // bytes of descriptors in the map
    u64 descriptor_stride; // size of one firmware memory descriptor
    u32 descriptor_revision;
    u32 pad;
    u64 map_key;        // the firmware's key of this map, for ExitBootServices
    u64 capacity_bytes; // bytes available for descriptors in this block
    u8 descriptors[];   // efi_memory_desc_t records, descriptor_stride apart
};
static_assert(sizeof(efi_memmap_snapshot) == 40);
static_assert(offsetof(efi_memmap_snapshot, descriptor_stride) == 8);
static_assert(offsetof(efi_memmap_snapshot, descriptor_revision) == 16);
static_assert(offsetof(efi_memmap_snapshot, map_key) == 24);
static_assert(offsetof(efi_memmap_snapshot, capacity_bytes) == 32);
static_assert(offsetof(efi_memmap_snapshot, descriptors) == 40);

// Room kept in every snapshot for descriptors the map gains after its size was asked.
inline constexpr u64 EFI_MEMMAP_SPARE_DESCRIPTORS = 32;

// Vendor media device path of a LoadFile2 provider of the initial RAM disk, and the GUID of the
// configuration table that tells the kernel core where the stub put the RAM disk.
inline constexpr efi_guid KAVON_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

struct KAVON_PACKED kavon_initrd_device_path {
    efi_vendor_dev_path vendor;
    efi_device_path_node end;
};
static_assert(sizeof(kavon_initrd_device_path) == 24);
static_assert(offsetof(kavon_initrd_device_path, end) == 20);

struct KAVON_PACKED kavon_efi_initrd {
    u64 base; // physical address of the RAM disk
    u64 size; // bytes
};
static_assert(sizeof(kavon_efi_initrd) == 16);
static_assert(offsetof(kavon_efi_initrd, size) == 8);

// Seed bytes gathered by the stub for the kernel core's random source: from the firmware's
// random-number protocol, the "RandomSeed" variable (same GUID) and a table a boot loader
// installed before. EfiACPIReclaimMemory pool.
inline constexpr efi_guid KAVON_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

struct KAVON_PACKED kavon_efi_random_seed {
    u32 size; // seed bytes that follow
    u8 bits[];
};
static_assert(sizeof(kavon_efi_random_seed) == 4);
static_assert(offsetof(kavon_efi_random_seed, bits) == 4);

// A table found before the stub's own is merged only up to this size.
inline constexpr u32 KAVON_SEED_PREVIOUS_MAX = 512;
// Bytes asked of the random-number protocol for the table.
inline constexpr u32 KAVON_SEED_RNG_BYTES = 32;

// A copy of the firmware's TPM (or confidential-computing) event log, made while the firmware's
// protocols still exist. EfiACPIReclaimMemory pool of size + 12 bytes.
inline constexpr efi_guid KAVON_EVENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

struct KAVON_PACKED kavon_efi_tpm_eventlog {
    u32 size;                      // bytes of log that follow
    u32 final_events_preboot_size; // bytes of the final-events table's events at copy time
    u8 version;                    // KAVON_TPM_LOG_VERSION_*
    u8 log[];
};
static_assert(sizeof(kavon_efi_tpm_eventlog) == 9);
static_assert(offsetof(kavon_efi_tpm_eventlog, final_events_preboot_size) == 4);
static_assert(offsetof(kavon_efi_tpm_eventlog, version) == 8);
static_assert(offsetof(kavon_efi_tpm_eventlog, log) == 9);
inline constexpr u8 KAVON_TPM_LOG_VERSION_1_2 = 1;
inline constexpr u8 KAVON_TPM_LOG_VERSION_2 = 2;
// The allocation's size beyond the log.
inline constexpr u32 KAVON_TPM_LOG_TABLE_EXTRA = 12;
