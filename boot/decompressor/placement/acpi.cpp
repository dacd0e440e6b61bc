// The ACPI root pointer and the SRAT's fixed memory. Firmware tables are read where they lie,
// through the physical-memory seam, and every read stays inside the length its table declares.
#include <kavon/bootlib/boot_cmdline.h>
#include <kavon/bootlib/string.h>

#include "placement/acpi_tables.h"
#include "console/console.h"
#include "placement/efi_info.h"
#include "phys_mem.h"
#include "placement/placement.h"

extern "C" {
memory_region immovable_regions[immovable_region_limit];
int immovable_region_count;
}

namespace {

constexpr char rsdp_signature[] = "RSD PTR ";
constexpr u64 ebda_segment_pointer = 0x40e; // BIOS data area word: the EBDA's segment
constexpr u16 ebda_lowest_segment = 0x40;   // at or below it the word can't be an EBDA
constexpr u64 ebda_search_size = 1024;
constexpr u64 bios_area_start = 0xe0000;
constexpr u64 bios_area_end = 0x100000;
constexpr u64 rsdp_search_step = 16;

u8 byte_sum(const void *bytes, u32 len)
{
    u8 sum = 0;
    for (u32 i = 0; i < len; i++)
        sum = static_cast<u8>(sum + static_cast<const u8 *>(bytes)[i]);
    return sum;
}

bool rsdp_valid(const acpi_rsdp &rsdp)
{
    if (byte_sum(&rsdp, acpi_rsdp_v1_size) != 0)
        return false;
    return rsdp.revision <= 1 || byte_sum(&rsdp, sizeof(rsdp)) == 0;
}

u64 scan_for_rsdp(u64 start, u64 len)
{
    for (u64 at = start; at < start + len; at += rsdp_search_step) {
        char signature[sizeof(acpi_rsdp::signature)];
        phys_read_bytes(at, signature, sizeof(signature));
        if (strncmp(signature, rsdp_signature, sizeof(signature)) != 0)
            continue;
        acpi_rsdp candidate;
        phys_read_bytes(at, &candidate, sizeof(candidate));
        if (rsdp_valid(candidate))
            return at;
    }
    return 0;
}

u64 bios_rsdp_search()
{
    u16 segment = phys_read16(ebda_segment_pointer);
    if (segment > ebda_lowest_segment) {
        if (u64 at = scan_for_rsdp(u64{segment} << 4, ebda_search_size))
            return at;
    }
    return scan_for_rsdp(bios_area_start, bios_area_end - bios_area_start);
}

u64 efi_rsdp(const boot_params *bp)
{
    if (efi_system_table_address(bp) == 0)
        boot_error("EFI support advertised, but unable to locate system table.");
    u64 tables = 0;
    u32 count = 0;
    if (efi_config_table_location(bp, &tables, &count) != 0 || tables == 0)
        boot_error("EFI config table not found.");
    if (u64 at = efi_find_config_table(bp, tables, count, ACPI_20_TABLE_GUID))
        return at;
    return efi_find_config_table(bp, tables, count, ACPI_TABLE_GUID);
}

// The root pointer the SRAT search starts from: an "acpi_rsdp=" value, else the block's.
u64 srat_rsdp_address()
{
    char value[19];
    int len = boot_cmdline_find_option("acpi_rsdp", value, sizeof(value));
    if (len >= static_cast<int>(sizeof(value))) {
        boot_warn("acpi_rsdp= value too long; ignoring");
    } else if (len > 0) {
        u64 addr = 0;
        if (kstrtoull(value, 16, &addr) == 0 && addr != 0)
            return addr;
    }
    return current_boot_params->acpi_rsdp_addr;
}

// The first table with the signature SRAT among the root table's entries, 0 when none.
u64 find_srat(u64 root, u32 entry_size)
{
    u32 len = phys_read32(root + offsetof(acpi_table_header, length));
    if (len < sizeof(acpi_table_header) + entry_size)
        return 0;
    u32 entries = (len - static_cast<u32>(sizeof(acpi_table_header))) / entry_size;
    for (u32 i = 0; i < entries; i++) {
        u64 at = root + sizeof(acpi_table_header) + u64{i} * entry_size;
        u64 table = entry_size == sizeof(u64) ? phys_read64(at) : phys_read32(at);
        if (table == 0)
            continue;
        char sig[4];
        phys_read_bytes(table, sig, sizeof(sig));
        if (memcmp(sig, "SRAT", sizeof(sig)) == 0)
            return table;
    }
    return 0;
}

// Stores the SRAT's fixed memory ranges; 0 on any fault of the table, so that nothing restricts
// the placement rather than a misread restricting it wrongly.
int collect_fixed_memory(u64 srat)
{
    u32 len = phys_read32(srat + offsetof(acpi_table_header, length));
    int count = 0;
    u32 off = acpi_srat_subtables_offset;
    while (len >= sizeof(acpi_subtable_header) && off <= len - sizeof(acpi_subtable_header)) {
        acpi_subtable_header sub;
        phys_read_bytes(srat + off, &sub, sizeof(sub));
        if (sub.length == 0)
            return 0;
        if (sub.length > len - off)
            break; // a subtable that runs past the table's end is not read
        if (sub.type == acpi_srat_memory_affinity) {
            // A memory affinity entry shorter than its defined size has no trustworthy fields.
            if (sub.length >= sizeof(acpi_srat_mem_affinity)) {
                acpi_srat_mem_affinity ma;
                phys_read_bytes(srat + off, &ma, sizeof(ma));
                if (!(ma.flags & acpi_srat_mem_hot_pluggable) && ma.length != 0)
                    immovable_regions[count++] = {ma.base_address, ma.length};
            }
            if (count == static_cast<int>(immovable_region_limit))
                return 0;
        }
        off += sub.length;
    }
    return count;
}

} // namespace

extern "C" u64 find_rsdp_address()
{
    const boot_params *bp = current_boot_params;
    if (bp->acpi_rsdp_addr)
        return bp->acpi_rsdp_addr;
    if (efi_boot_type(bp) != EFI_TYPE_NONE) {
        if (u64 at = efi_rsdp(bp))
            return at;
    }
    return bios_rsdp_search();
}

extern "C" int collect_srat_fixed_regions()
{
    char acpi[10];
    int acpi_len = boot_cmdline_find_option("acpi", acpi, sizeof(acpi));
    if (acpi_len == 3 && strncmp(acpi, "off", 3) == 0)
        return 0;

    u64 rsdp_addr = srat_rsdp_address();
    if (rsdp_addr == 0)
        return 0;
    acpi_rsdp rsdp;
    phys_read_bytes(rsdp_addr, &rsdp, sizeof(rsdp));

    u64 root;
    u32 entry_size;
    bool force_rsdt = acpi_len == 4 && strncmp(acpi, "rsdt", 4) == 0;
    if (!force_rsdt && rsdp.xsdt_address != 0 && rsdp.revision > 1) {
        root = rsdp.xsdt_address;
        entry_size = sizeof(u64);
    } else {
        root = rsdp.rsdt_address;
        entry_size = sizeof(u32);
    }
    if (root == 0)
        return 0;
    u64 srat = find_srat(root, entry_size);
    if (srat == 0)
        return 0;
    return collect_fixed_memory(srat);
}
