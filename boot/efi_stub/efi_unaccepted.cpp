// The unaccepted-memory table of the EFI path. The memory-map conversion records the unaccepted
// ranges in it after boot services are gone (unaccepted_range_record), so it must exist before.
#include "efi_unaccepted.h"

#include "coco/unaccepted_memory.h"
#include "efi_console.h"

#include <kavon/bootlib/string.h>

namespace {

constexpr u64 unit = EFI_UNACCEPTED_UNIT_SIZE;

// The defaults form an empty span (start above end) that the first range found replaces on both
// sides.
struct span {
    u64 start = ~u64{0};
    u64 end = 0;
};

// Returns the lowest start and highest end of the unaccepted ranges, so accepted memory lying
// between them is covered too.
span unaccepted_span(u32 count, const efi_memmap_snapshot *map)
{
    span s;
    for (u32 i = 0; i < count; i++) {
        efi_memory_desc_t d;
        // Firmware descriptors may be longer than efi_memory_desc_t, so the walk steps by the
        // map's stride and copies only the known part.
        __builtin_memcpy(&d, map->descriptors + u64(i) * map->descriptor_stride, sizeof(d));
        if (d.type != EfiUnacceptedMemoryType)
            continue;
        const u64 end = d.phys_addr + d.num_pages * EFI_PAGE_SIZE;
        if (d.phys_addr < s.start)
            s.start = d.phys_addr;
        if (end > s.end)
            s.end = end;
    }
    return s;
}

} // namespace

extern "C" efi_status_t unaccepted_table_create(u32 count, efi_memmap_snapshot *map)
{
    const efi_guid guid = KAVON_UNACCEPTED_TABLE_GUID;
    const u64 found = efi_config_table_by_guid(guid);
    auto *firmware_table = reinterpret_cast<efi_unaccepted_memory *>(uintptr_t(found));
    if (firmware_table) {
        if (!efi_unaccepted_table_usable(*firmware_table)) {
            efi_log_printf(EFI_ERROR "ERROR: Unknown version of unaccepted memory table\n");
            unaccepted_bitmap_table = nullptr;
            return EFI_UNSUPPORTED;
        }
        unaccepted_bitmap_table = firmware_table;
        return EFI_SUCCESS;
    }
    unaccepted_bitmap_table = nullptr;

    span s = unaccepted_span(count, map);
    // No unaccepted memory is a success with a null table.
    if (s.start >= s.end)
        return EFI_SUCCESS;
    // Widens the span to whole units; the outer remainder leaves an aligned end alone. With a 2
    // MiB unit, 0x300000..0x500000 becomes 0x200000..0x600000.
    s.start -= s.start % unit;
    s.end += (unit - s.end % unit) % unit;
    // One bit per unit, rounded up to whole bytes: two units need 1 byte here, and block_bytes
    // then reserves 8.
    const u64 bitmap_bytes = (s.end - s.start + unit * 8 - 1) / (unit * 8);
    // The bitmap is worked on in 64-bit words: the block has room for whole words, whatever the
    // table's byte count says.
    const u64 block_bytes = sizeof(efi_unaccepted_memory) + (bitmap_bytes + 7) / 8 * 8;

    u64 block = 0;
    // ACPI reclaim memory survives ExitBootServices, which the later recording of ranges relies
    // on.
    efi_status_t status = efi_bs_call(allocate_pool, EfiACPIReclaimMemory, block_bytes, efi::out(&block));
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    auto *table = reinterpret_cast<efi_unaccepted_memory *>(uintptr_t(block));
    table->version = EFI_UNACCEPTED_TABLE_VERSION;
    table->unit_size = EFI_UNACCEPTED_UNIT_SIZE;
    table->phys_base = s.start;
    table->size = bitmap_bytes;
    // Pool memory arrives uninitialised, and a stray set bit would mark a range nobody recorded.
    // The padding up to the whole word is cleared too.
    memset(table->bitmap, 0, block_bytes - sizeof(efi_unaccepted_memory));

    status = efi_bs_call(install_configuration_table, &guid, block);
    // On failure the block is freed and unaccepted_bitmap_table is still null, as it is set only
    // once the table is installed.
    if (status != EFI_SUCCESS) {
        efi_bs_call(free_pool, block);
        efi_log_printf(EFI_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    unaccepted_bitmap_table = table;
    return EFI_SUCCESS;
}
