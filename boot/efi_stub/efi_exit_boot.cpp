// Leaving boot services: the final memory map read and published, efi_info filled from it,
// ExitBootServices with one retry for a stale map key, and the conversion of that map into the
// e820 table (and its extension record) once the firmware is gone.
//
// Between the first ExitBootServices call and its retry only GetMemoryMap is called, and nothing
// after ExitBootServices can fail: whether the converted map fits is checked while the firmware
// is still there.
#include "efi_entry.h"
#include "efi_later.h"
#include "efi_memory.h"
#include "efi_options.h"
#include "efi_stub.h"
#include "efi_unaccepted.h"

#include "coco/unaccepted_memory.h"

#include <kavon/e820.h>
#include <kavon/setup_data_walk.h>

namespace {

constexpr u32 kE820TableEntries = BOOT_E820_TABLE_ENTRIES;
// A map of up to this many descriptors converts into the table alone.
constexpr u32 kDescriptorsWithoutExtension = 96;
constexpr u32 kAltMemK = 0x8000;

struct e820_kind {
    bool skip;
    bool unaccepted;
    u32 type;
};

e820_kind classify(const efi_memory_desc_t &d)
{
    switch (d.type) {
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
        return {false, false, E820_TYPE_RESERVED};
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
        if (efi_soft_reserve_honoured() && (d.attribute & EFI_MEMORY_SP))
            return {false, false, E820_TYPE_SOFT_RESERVED};
        return {false, false, E820_TYPE_RAM};
    case EfiUnusableMemory:
        return {false, false, E820_TYPE_UNUSABLE};
    case EfiACPIReclaimMemory:
        return {false, false, E820_TYPE_ACPI};
    case EfiACPIMemoryNVS:
        return {false, false, E820_TYPE_NVS};
    case EfiPersistentMemory:
        return {false, false, E820_TYPE_PMEM};
    case EfiUnacceptedMemoryType:
        return {false, true, E820_TYPE_RAM};
    default:
        return {true, false, 0};
    }
}

// Runs the conversion over the descriptors, handing each finished entry to emit(index, entry).
// With record_unaccepted, type-15 ranges are recorded as they are met.
template <class Emit>
u32 convert(u64 descriptors, u32 stride, u32 nd, bool record_unaccepted, Emit &&emit)
{
    u32 count = 0;
    boot_e820_entry prev{};
    bool have_prev = false;
    for (u32 i = 0; i < nd; i++) {
        efi_memory_desc_t d;
        __builtin_memcpy(&d, reinterpret_cast<const void *>(uintptr_t(descriptors + u64(i) * stride)),
                         sizeof(d));
        e820_kind k = classify(d);
        if (k.skip)
            continue;
        u64 bytes = d.num_pages * EFI_PAGE_SIZE;
        if (k.unaccepted && record_unaccepted)
            unaccepted_range_record(d.phys_addr, d.phys_addr + bytes);
        if (have_prev && prev.type == k.type && prev.addr + prev.size == d.phys_addr) {
            prev.size += bytes;
            continue;
        }
        if (have_prev)
            emit(count - 1, prev);
        prev = {d.phys_addr, bytes, k.type};
        have_prev = true;
        count++;
    }
    if (have_prev)
        emit(count - 1, prev);
    return count;
}

u32 extension_capacity(const exit_boot_context *ctx)
{
    if (!ctx->extension || ctx->extension_size < sizeof(setup_data))
        return 0;
    return (ctx->extension_size - sizeof(setup_data)) / sizeof(boot_e820_entry);
}

void append_to_chain(boot_params *bp, setup_data *record)
{
    u64 addr = u64(uintptr_t(record));
    u64 last = 0;
    setup_data_chain_result r = setup_data_for_each(bp->hdr.setup_data, identity_phys_reader{},
                                                    [&](const setup_data_record &rec) {
                                                        last = rec.addr;
                                                        return true;
                                                    });
    if (r.status != setup_data_chain_status::ok || last == 0) {
        // An empty chain, or one that never ends: the record goes in front.
        record->next = bp->hdr.setup_data;
        bp->hdr.setup_data = addr;
        return;
    }
    reinterpret_cast<setup_data *>(uintptr_t(last))->next = addr;
}

} // namespace

u32 efi_memmap_e820_count(u64 descriptors, u32 stride, u32 nd)
{
    return convert(descriptors, stride, nd, false, [](u32, const boot_e820_entry &) {});
}

s64 efi_memmap_to_e820(u64 descriptors, u32 stride, u32 nd, boot_params *bp, setup_data *extension,
                       u32 capacity)
{
    // One pass counts and writes what has room; the exit path has counted while the firmware was
    // still there, so on it the whole conversion always fits.
    u32 room = kE820TableEntries + (extension ? capacity : 0);
    auto *records = extension ? reinterpret_cast<boot_e820_entry *>(extension + 1) : nullptr;
    u32 count = convert(descriptors, stride, nd, true, [&](u32 index, const boot_e820_entry &e) {
        if (index < kE820TableEntries)
            bp->e820_table[index] = e;
        else if (index < room)
            records[index - kE820TableEntries] = e;
    });
    if (count <= room)
        return count;
    // A conversion that does not fit leaves no part of itself in the table.
    for (u32 i = 0; i < kE820TableEntries; i++)
        bp->e820_table[i] = {};
    return -1;
}

extern "C" efi_status_t exit_boot_fill_efi_info(efi_memmap_snapshot *map, exit_boot_context *ctx)
{
    efi_info *info = ctx->info;
    u64 descriptors = u64(uintptr_t(map->descriptors));
    info->efi_loader_signature = efi::fw64() ? EFI_LOADER_SIGNATURE_64 : EFI_LOADER_SIGNATURE_32;
    info->efi_systab = u32(efi_systable_ptr);
    info->efi_systab_hi = u32(efi_systable_ptr >> 32);
    info->efi_memdesc_size = u32(map->descriptor_stride);
    info->efi_memdesc_version = map->descriptor_revision;
    info->efi_memmap = u32(descriptors);
    info->efi_memmap_hi = u32(descriptors >> 32);
    info->efi_memmap_size = u32(map->map_bytes);

    // efi_memmap_read refused a stride below the descriptor's size.
    u32 stride = info->efi_memdesc_size;
    u32 nd = info->efi_memmap_size / stride;
    if (efi_memmap_e820_count(descriptors, stride, nd) > kE820TableEntries + extension_capacity(ctx))
        return EFI_BUFFER_TOO_SMALL;
    return EFI_SUCCESS;
}

extern "C" efi_status_t efi_leave_boot_services(u64 handle, exit_boot_context *ctx,
                                                exit_boot_callback callback, exit_boot_stage *stage)
{
    if (efi_opt_pci_dma_off)
        efi_pci_busmaster_off();

    efi_memmap_snapshot *map = nullptr;
    efi_status_t status = efi_fetch_memory_map(&map, true);
    if (status != EFI_SUCCESS)
        return status;

    status = callback(map, ctx);
    if (status != EFI_SUCCESS) {
        efi_guid guid = KAVON_MEMMAP_TABLE_GUID;
        efi_bs_call(install_configuration_table, &guid, u64(0));
        efi_bs_call(free_pool, map);
        return status;
    }

    *stage = exit_boot_stage::exit_attempted;
    status = efi_bs_call(exit_boot_services, handle, map->map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The map changed after it was read: read it again into the same record, and try once more.
    status = efi_memmap_read(map);
    if (status != EFI_SUCCESS)
        return status;

    status = callback(map, ctx);
    if (status != EFI_SUCCESS)
        return status;
    return efi_bs_call(exit_boot_services, handle, map->map_key);
}

extern "C" efi_status_t exit_boot(u64 handle, boot_params *bp, exit_boot_stage *stage)
{
    exit_boot_context ctx{bp, &bp->efi_info, nullptr, 0};

    efi_memmap_snapshot *map = nullptr;
    efi_status_t status = efi_fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    u32 n = u32(map->map_bytes / map->descriptor_stride);
    if (n > kDescriptorsWithoutExtension) {
        u32 size = (n - kDescriptorsWithoutExtension) * sizeof(boot_e820_entry) + sizeof(setup_data);
        u64 block = 0;
        status = efi_bs_call(allocate_pool, EfiLoaderData, u64(size), efi::out(&block));
        if (status != EFI_SUCCESS) {
            efi_bs_call(free_pool, map);
            return status;
        }
        ctx.extension = reinterpret_cast<setup_data *>(uintptr_t(block));
        ctx.extension_size = size;
    }

    status = unaccepted_table_create(n, map);
    efi_bs_call(free_pool, map);
    if (status != EFI_SUCCESS)
        return status;

    status = efi_leave_boot_services(handle, &ctx, exit_boot_fill_efi_info, stage);
    if (status != EFI_SUCCESS)
        return status;

    // Boot services are gone: from here on only boot_params and the extension are written.
    bp->alt_mem_k = kAltMemK;
    efi_info &info = bp->efi_info;
    u32 nd = info.efi_memmap_size / info.efi_memdesc_size;
    s64 e = efi_memmap_to_e820(boot_params_efi_memmap(*bp), info.efi_memdesc_size, nd, bp,
                               ctx.extension, extension_capacity(&ctx));
    if (e < 0)
        return EFI_BUFFER_TOO_SMALL; // checked by the callback; cannot arise
    if (e > kE820TableEntries) {
        ctx.extension->next = 0;
        ctx.extension->type = SD_TYPE_MEMMAP_OVERFLOW;
        ctx.extension->len = u32(e - kE820TableEntries) * sizeof(boot_e820_entry);
        append_to_chain(bp, ctx.extension);
    }
    bp->e820_entries = u8(e > kE820TableEntries ? kE820TableEntries : e);
    return EFI_SUCCESS;
}
