/*
 * Translates a PVH start record into the boot_params form that the normal entry reads. Both
 * outputs are cleared first, then the fixed header fields are set, and only then is the record
 * checked and its command line, first module, ACPI pointer and memory map carried over. Optional
 * parts that are absent or unreadable are left out without failing the call.
 */
#include "boot/pvh.h"
#include "lib/klib.h"

bool pvh_to_boot_params(u64 start_info, const phys_access &mem, boot_params &bp, char *cmdline,
                        size_t cmdline_size, u64 cmdline_phys)
{
    memset(&bp, 0, sizeof(bp));
    memset(cmdline, 0, cmdline_size);
    bp.hdr.boot_flag = SETUP_BOOT_FLAG;
    bp.hdr.header = SETUP_HEADER_MAGIC;
    bp.hdr.version = BOOT_PROTOCOL_VERSION;
    bp.hdr.type_of_loader = 0xff; // a loader without an assigned id
    // Leaves room for the terminator: a 2048-byte buffer announces 2047 characters.
    bp.hdr.cmdline_size = static_cast<u32>(cmdline_size - 1);

    auto *si = static_cast<const hvm_start_info *>(mem.get(start_info, sizeof(hvm_start_info)));
    // On this return the header fields set above remain, while the addresses and the memory map
    // are still zero.
    if (!si || si->magic != HVM_START_MAGIC)
        return false;

    if (si->cmdline_paddr) {
        // The string may end anywhere: read it byte by byte up to the buffer's room.
        for (size_t i = 0; i + 1 < cmdline_size; i++) {
            // Mapping one byte at a time avoids asking for memory beyond the terminator; the
            // cleared buffer already supplies the final NUL.
            auto *c = static_cast<const char *>(mem.get(si->cmdline_paddr + i, 1));
            if (!c || !*c)
                break;
            cmdline[i] = *c;
        }
    }
    // Set even when the record has no command line, so the address then leads to an empty string.
    bp.hdr.cmd_line_ptr = static_cast<u32>(cmdline_phys);
    bp.ext_cmd_line_ptr = static_cast<u32>(cmdline_phys >> 32);

    if (si->nr_modules && si->modlist_paddr) {
        auto *mod = static_cast<const hvm_modlist_entry *>(
            mem.get(si->modlist_paddr, sizeof(hvm_modlist_entry)));
        if (mod && mod->size) {
            bp.hdr.ramdisk_image = static_cast<u32>(mod->paddr);
            bp.ext_ramdisk_image = static_cast<u32>(mod->paddr >> 32);
            bp.hdr.ramdisk_size = static_cast<u32>(mod->size);
            bp.ext_ramdisk_size = static_cast<u32>(mod->size >> 32);
        }
    }
    bp.acpi_rsdp_addr = si->rsdp_paddr;

    // Version 0 records do not define the memory-map fields, so they are not consulted.
    if (si->version >= 1 && si->memmap_paddr) {
        u32 n = si->memmap_entries;
        constexpr u32 max_entries = sizeof(bp.e820_table) / sizeof(bp.e820_table[0]);
        if (n > max_entries)
            n = max_entries;
        for (u32 i = 0; i < n; i++) {
            auto *e = static_cast<const hvm_memmap_table_entry *>(
                mem.get(si->memmap_paddr + u64{i} * sizeof(hvm_memmap_table_entry),
                        sizeof(hvm_memmap_table_entry)));
            if (!e)
                break;
            bp.e820_table[i].addr = e->addr;
            bp.e820_table[i].size = e->size;
            bp.e820_table[i].type = e->type;
            // Updating the count with each entry keeps it right if a later one cannot be read:
            // failing at i = 3 leaves 3.
            bp.e820_entries = static_cast<u8>(i + 1);
        }
    }
    return true;
}
