// Records of the setup_data chain: a singly linked list in physical memory that starts at
// setup_header::setup_data and carries what does not fit in boot_params. A record occupies
// 16 + len bytes from its address, and every reader treats those bytes as memory in use.
#pragma once
#include <kavon/ktl/types.h>

#define KAVON_FIELD_AT(record, field, offset)                                                      \
    static_assert(__builtin_offsetof(record, field) == (offset), #record "." #field)

struct setup_data {
    u64 next; // physical address of the next record, 0 ends the chain
    u32 type;
    u32 len; // bytes of data, which follow the header directly
} KAVON_PACKED;
static_assert(sizeof(setup_data) == 16);
KAVON_FIELD_AT(setup_data, next, 0);
KAVON_FIELD_AT(setup_data, type, 8);
KAVON_FIELD_AT(setup_data, len, 12);

// setup_data::type values.
inline constexpr u32 SD_TYPE_MEMMAP_OVERFLOW = 1; // boot_e820_entry[len / 20] beyond e820_table
inline constexpr u32 SD_TYPE_PCI_ROM_IMAGE = 3;   // pci_setup_rom
inline constexpr u32 SD_TYPE_EFI_TABLES = 4;      // efi_setup_data
inline constexpr u32 SD_TYPE_APPLE_PROPS = 5;     // Apple device-properties blob
inline constexpr u32 SD_TYPE_CC_INFO = 7;         // cc_setup_data
inline constexpr u32 SD_TYPE_INDIRECT_FLAG = 0x80000000u;
// A chain record is indirect when its type is exactly this; its data is a setup_indirect.
inline constexpr u32 SD_TYPE_INDIRECT = SD_TYPE_INDIRECT_FLAG;
// The highest type this system understands, as kernel_info announces it to loaders (bit 31: indirect
// records are understood too).
inline constexpr u32 SD_TYPE_MAX = 9;
inline constexpr u32 SD_TYPE_MAX_ANNOUNCED = SD_TYPE_INDIRECT_FLAG | SD_TYPE_MAX;

// Data of an indirect record: the real payload lies at [addr, addr + len), outside the chain.
struct setup_indirect {
    u32 type; // the real type with SD_TYPE_INDIRECT_FLAG set
    u32 reserved;
    u64 len;
    u64 addr;
} KAVON_PACKED;
static_assert(sizeof(setup_indirect) == 24);
KAVON_FIELD_AT(setup_indirect, type, 0);
KAVON_FIELD_AT(setup_indirect, reserved, 4);
KAVON_FIELD_AT(setup_indirect, len, 8);
KAVON_FIELD_AT(setup_indirect, addr, 16);

// An indirect record that wraps another bare indirect type names no payload of its own.
inline constexpr bool setup_indirect_names_payload(const setup_indirect &ind)
{
    return ind.type != SD_TYPE_INDIRECT;
}

// A PCI option ROM copied by the EFI stub: the chain header, then the device, then the ROM.
struct pci_setup_rom {
    struct setup_data data; // type SD_TYPE_PCI_ROM_IMAGE, len = 0x30 + pcilen
    u16 vendor;
    u16 devid;
    u8 reserved_14[4];
    u64 pcilen; // ROM size in bytes
    u64 segment;
    u64 bus;
    u64 device;
    u64 function;
    u8 romdata[];
} KAVON_PACKED;
static_assert(sizeof(pci_setup_rom) == 64);
KAVON_FIELD_AT(pci_setup_rom, data, 0);
KAVON_FIELD_AT(pci_setup_rom, vendor, 16);
KAVON_FIELD_AT(pci_setup_rom, devid, 18);
KAVON_FIELD_AT(pci_setup_rom, pcilen, 24);
KAVON_FIELD_AT(pci_setup_rom, segment, 32);
KAVON_FIELD_AT(pci_setup_rom, bus, 40);
KAVON_FIELD_AT(pci_setup_rom, device, 48);
KAVON_FIELD_AT(pci_setup_rom, function, 56);
KAVON_FIELD_AT(pci_setup_rom, romdata, 64);
// len of a PCI ROM record counts everything after the 16-byte chain header.
inline constexpr u32 PCI_SETUP_ROM_HEADER_AFTER_CHAIN = 0x30;
static_assert(sizeof(pci_setup_rom) - sizeof(setup_data) == PCI_SETUP_ROM_HEADER_AFTER_CHAIN);

// Data of an SD_TYPE_EFI_TABLES record, left by a running kernel's own loader.
struct efi_setup_data {
    u64 fw_vendor;
    u64 reserved_08;
    u64 tables; // physical address of the firmware's configuration-table array, 0 = none
    u64 smbios;
    u64 reserved_20[8];
} KAVON_PACKED;
static_assert(sizeof(efi_setup_data) == 96);
KAVON_FIELD_AT(efi_setup_data, fw_vendor, 0);
KAVON_FIELD_AT(efi_setup_data, tables, 16);
KAVON_FIELD_AT(efi_setup_data, smbios, 24);

// An SD_TYPE_CC_INFO record: only cc_blob_address is read.
struct cc_setup_data {
    struct setup_data header;
    u32 cc_blob_address; // physical address of a cc_blob_sev_info, 0 = none
} KAVON_PACKED;
static_assert(sizeof(cc_setup_data) == 20);
KAVON_FIELD_AT(cc_setup_data, header, 0);
KAVON_FIELD_AT(cc_setup_data, cc_blob_address, 16);

// The confidential-computing blob an SEV-SNP guest is handed (by the EFI configuration table or an
// SD_TYPE_CC_INFO record): where the SNP secrets page and CPUID table lie.
struct cc_blob_sev_info {
    u32 magic;
    u16 version;
    u16 reserved_06;
    u64 secrets_phys;
    u32 secrets_len;
    u32 reserved_14;
    u64 cpuid_phys;
    u32 cpuid_len;
    u32 reserved_24;
} KAVON_PACKED;
static_assert(sizeof(cc_blob_sev_info) == 40);
KAVON_FIELD_AT(cc_blob_sev_info, magic, 0);
KAVON_FIELD_AT(cc_blob_sev_info, version, 4);
KAVON_FIELD_AT(cc_blob_sev_info, secrets_phys, 8);
KAVON_FIELD_AT(cc_blob_sev_info, secrets_len, 16);
KAVON_FIELD_AT(cc_blob_sev_info, cpuid_phys, 24);
KAVON_FIELD_AT(cc_blob_sev_info, cpuid_len, 32);
inline constexpr u32 CC_BLOB_SEV_INFO_MAGIC = 0x45444d41; // "AMDE"

#undef KAVON_FIELD_AT
