/*
 * Takes and frees page runs, snapshots the firmware's memory map and changes the protection of
 * ranges. efi_fetch_memory_map sizes and allocates a snapshot block and lets efi_memmap_read fill
 * it. The random-slot allocator takes a private snapshot, counts the possible positions in it,
 * turns the seed into one of them and asks the firmware for exactly that address. The protection
 * functions work through the protocol addresses in memattr_protocol and dxe_services, which must
 * be set beforehand for them to have any effect.
 */
#include "efi_memory.h"
#include "efi_console.h"
#include "efi_options.h"
#include "efi_stub.h"

namespace {

constexpr u64 kPageMask = EFI_PAGE_SIZE - 1;
constexpr u64 kAllOnes = ~u64(0);

// Rounds up by adding first, so bytes must stay at least 0xfff below the top of u64 or the sum
// wraps.
u64 pages_for(u64 bytes) { return (bytes + kPageMask) / EFI_PAGE_SIZE; }

// Steps by the stride the firmware reported, which may be larger than the structure known here;
// plain array indexing would then land inside descriptors.
efi_memory_desc_t *descriptor(efi_memmap_snapshot *map, u64 i)
{
    return reinterpret_cast<efi_memory_desc_t *>(map->descriptors + i * map->descriptor_stride);
}

void free_pool(void *block) { efi_bs_call(free_pool, block); }

// Number of align-spaced slots of alloc bytes in one descriptor within [min, limit].
u64 slot_count(const efi_memory_desc_t *d, u64 alloc, u64 p, u64 min, u64 limit)
{
    // Only free memory counts, and not memory that may be unplugged later.
    if (d->type != EfiConventionalMemory || (d->attribute & EFI_MEMORY_HOT_PLUGGABLE))
        return 0;
    if ((d->attribute & EFI_MEMORY_SP) && efi_soft_reserve_honoured())
        return 0;
    // An empty descriptor has no last byte (its "end" would wrap below its start).
    if (d->num_pages == 0)
        return 0;
    // All ends here are inclusive, so a range up to the very top of the address space can be
    // expressed. A page count that would run past the top is clamped to all ones.
    u64 room = kAllOnes - d->phys_addr; // bytes above the start, less one
    u64 end = d->num_pages - 1 > room / EFI_PAGE_SIZE ? kAllOnes
                                                      : d->phys_addr + d->num_pages * EFI_PAGE_SIZE - 1;
    end = ktl::min(end, limit);
    // Keeps end - (alloc - 1) below from wrapping under zero.
    if (end < alloc)
        return 0;
    u64 lowest = ktl::max(d->phys_addr, min);
    // Rounding such an address up to p would pass the top of the address space.
    if (lowest > kAllOnes - (p - 1))
        return 0;
    u64 first = ktl::align_up(lowest, p);
    u64 last = ktl::align_down(end - (alloc - 1), p);
    if (last < first)
        return 0;
    // Slots are p apart and may overlap. For 0x100000 to 0x1fffff with alloc and p both 0x10000,
    // first is 0x100000 and last is 0x1f0000, which gives 16.
    return (last - first) / p + 1;
}

} // namespace

extern "C" efi_status_t efi_fetch_memory_map(efi_memmap_snapshot **map, bool publish)
{
    // A published map is read after the stub has gone, so it goes into memory that an operating
    // system keeps until it chooses to reclaim it. A private one is plain loader data.
    u32 pool_type = publish ? EfiACPIReclaimMemory : EfiLoaderData;

    // A size of 0 with no buffer makes the firmware report the size and stride it needs; any
    // answer other than "too small", success included, is an error.
    u64 size = 0, key = 0, stride = 0;
    u32 revision = 0;
    efi_status_t status = efi_bs_call(get_memory_map, efi::inout(&size), u64(0), efi::out(&key),
                                      efi::out(&stride), &revision);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    // A descriptor stride below the descriptor's own size can't be walked.
    if (stride < sizeof(efi_memory_desc_t))
        return EFI_LOAD_ERROR;

    // The allocation below can itself split descriptors and lengthen the map, so the block has
    // spare room beyond the size just reported.
    u64 capacity = size + EFI_MEMMAP_SPARE_DESCRIPTORS * stride;
    u64 block_addr = 0;
    status = efi_bs_call(allocate_pool, pool_type, capacity + sizeof(efi_memmap_snapshot),
                         efi::out(&block_addr));
    if (status != EFI_SUCCESS)
        return status;
    auto *m = reinterpret_cast<efi_memmap_snapshot *>(uintptr_t(block_addr));

    efi_guid guid = KAVON_MEMMAP_TABLE_GUID;
    // Installed before the map is read, so that memory the installation may take is already in the
    // map and its key is not made stale by it.
    if (publish) {
        status = efi_bs_call(install_configuration_table, &guid, m);
        if (status != EFI_SUCCESS) {
            free_pool(m);
            return status;
        }
    }

    m->pad = 0;
    m->capacity_bytes = capacity;
    status = efi_memmap_read(m);
    if (status != EFI_SUCCESS) {
        // The table entry is removed before the block is freed; otherwise it would point at
        // released memory.
        if (publish)
            efi_bs_call(install_configuration_table, &guid, u64(0));
        free_pool(m);
        return status;
    }
    *map = m;
    return EFI_SUCCESS;
}

// Can be repeated on the same block, since capacity_bytes is left alone and the firmware updates
// only the local copy. The result fields are written only on success. ExitBootServices accepts
// only the key of the current map, so a map read before further allocations has to be read again.
extern "C" efi_status_t efi_memmap_read(efi_memmap_snapshot *map)
{
    u64 bytes = map->capacity_bytes, key = 0, stride = 0;
    u32 revision = 0;
    efi_status_t status = efi_bs_call(get_memory_map, efi::inout(&bytes), map->descriptors,
                                      efi::out(&key), efi::out(&stride), &revision);
    if (status != EFI_SUCCESS)
        return status;
    // A descriptor stride below the descriptor's own size can't be walked.
    if (stride < sizeof(efi_memory_desc_t))
        return EFI_LOAD_ERROR;
    map->map_bytes = bytes;
    map->map_key = key;
    map->descriptor_stride = stride;
    map->descriptor_revision = revision;
    return EFI_SUCCESS;
}

extern "C" efi_status_t efi_pages_alloc_below(u64 size, u64 *addr, u64 max)
{
    // The limit is the highest address the run may touch, inclusive. 32-bit firmware cannot
    // address pages above 4 GiB, so it is capped there.
    u64 ceiling = ktl::min(max, efi::fw64() ? kAllOnes : u64(0xffffffff));
    // Lowers the limit to the last byte of a whole page: 0x12345678 becomes 0x12344fff, while
    // 0x7fffffff stays as it is.
    ceiling = ((ceiling + 1) & ~kPageMask) - 1; // all ones stays all ones
    // ceiling goes in as the limit and comes back as the start of the run.
    efi_status_t status =
        efi_bs_call(allocate_pages, EFI_ALLOCATE_MAX_ADDRESS, EfiLoaderData, pages_for(size), &ceiling);
    if (status == EFI_SUCCESS)
        *addr = ceiling;
    return status;
}

// The size may be any byte count that spans the same pages as the one allocated: 1 and 0x1000 both
// free one page, 0x1001 frees two. Zero returns early because size - 1 would wrap.
extern "C" void efi_pages_free(u64 size, u64 addr)
{
    if (size == 0)
        return;
    efi_bs_call(free_pages, efi::u64_arg{addr}, (((size - 1) | kPageMask) + 1) / EFI_PAGE_SIZE);
}

extern "C" efi_status_t efi_alloc_pages_at_random_slot(u64 size, u64 align, u64 *addr, u32 seed,
                                                       u32 type, u64 min, u64 limit)
{
    efi_memmap_snapshot *map = nullptr;
    // The snapshot must be private, since its virt_addr fields are overwritten below. Its own
    // block was allocated before the map was read and so is not offered as free memory.
    efi_status_t status = efi_fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    align = ktl::max(align, EFI_PAGE_SIZE);
    // Keeps address 0 from being handed out; the lowest candidate is then align itself.
    if (min == 0)
        min = align;
    u64 p = u64(1) << (63 - __builtin_clzll(align));
    u64 alloc = ktl::align_up(size, EFI_PAGE_SIZE);
    u64 count = map->map_bytes / map->descriptor_stride;

    // First pass: the slot count of each descriptor, kept in its virt_addr (the copy is ours).
    u64 total = 0, mirrored_total = 0;
    for (u64 i = 0; i < count; i++) {
        efi_memory_desc_t *d = descriptor(map, i);
        u64 slots = slot_count(d, alloc, p, min, limit);
        d->virt_addr = slots;
        total += slots;
        if (d->attribute & EFI_MEMORY_MORE_RELIABLE)
            mirrored_total += slots;
    }
    // If any more reliable memory has a slot, the choice is made among such descriptors alone, so
    // both the total and the second pass leave the others out.
    bool mirrored_only = mirrored_total != 0;
    if (mirrored_only)
        total = mirrored_total;

    // Scales the 32-bit seed to 0 up to total - 1: with 10 slots, seed 0x80000000 picks slot 5.
    // The product fits in 64 bits while total is at most 2^32.
    u64 target = (total * u64(seed)) >> 32;
    // This status stands when there are no slots: target is 0, every descriptor counts 0, and the
    // loop passes over them all.
    status = EFI_OUT_OF_RESOURCES;
    for (u64 i = 0; i < count; i++) {
        efi_memory_desc_t *d = descriptor(map, i);
        if (mirrored_only && !(d->attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        // Walks the counts until target falls inside a descriptor; what is left of it is the
        // slot's index there. With counts 3 and 4, target 5 becomes index 2 in the second.
        if (target >= d->virt_addr) {
            target -= d->virt_addr;
            continue;
        }
        u64 lowest = ktl::max(d->phys_addr, min);
        u64 address = (lowest + align - 1) / align * align + target * align;
        status = efi_bs_call(allocate_pages, EFI_ALLOCATE_ADDRESS, type, alloc / EFI_PAGE_SIZE, &address);
        if (status == EFI_SUCCESS)
            *addr = address;
        break; // a refused slot is not replaced by another
    }
    free_pool(map);
    return status;
}

extern "C" efi_status_t efi_range_make_executable(u64 start, u64 size)
{
    // Protection works on whole pages, so the range grows outwards: start 0x1234 with size 0x2000
    // covers 0x1000 up to 0x4000.
    u64 rstart = ktl::align_down(start, EFI_PAGE_SIZE);
    u64 rend = ktl::align_up(start + size, EFI_PAGE_SIZE);

    if (memattr_protocol) {
        // Read-only is set before execution is allowed, so the range is at no time made both
        // writable and executable by these calls. If the second call fails, the range stays
        // read-only.
        u64 proto = memattr_protocol;
        efi_status_t status =
            efi_proto_call(efi_memory_attribute_protocol, proto, set_memory_attributes, proto,
                           efi::u64_arg{rstart}, efi::u64_arg{rend - rstart}, efi::u64_arg{EFI_MEMORY_RO});
        if (status != EFI_SUCCESS) {
            efi_log_printf(EFI_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = efi_proto_call(efi_memory_attribute_protocol, proto, clear_memory_attributes, proto,
                                efi::u64_arg{rstart}, efi::u64_arg{rend - rstart},
                                efi::u64_arg{EFI_MEMORY_XP});
        if (status != EFI_SUCCESS) {
            efi_log_printf(EFI_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }

    // The fallback without the attribute protocol is best effort: an error ends the walk, yet the
    // function still returns EFI_SUCCESS.
    if (dxe_services) {
        u64 dxe = dxe_services;
        u64 end = start + size;
        for (u64 cur = start; cur < end;) {
            efi_gcd_memory_space_desc desc{};
            efi_status_t status =
                efi_proto_call(efi_dxe_services, dxe, get_memory_space_descriptor, efi::u64_arg{cur}, &desc);
            if (status != EFI_SUCCESS)
                break;
            u64 next = desc.base_address + desc.length;
            if (desc.gcd_memory_type == EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY &&
                (desc.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
                // A descriptor can reach beyond the range on both sides, so the change is clipped
                // to the requested pages. The attributes passed name only write-back caching,
                // leaving out the read-only and no-execute bits.
                u64 ustart = ktl::max(desc.base_address, rstart);
                u64 uend = ktl::min(next, rend);
                status = efi_proto_call(efi_dxe_services, dxe, set_memory_space_attributes,
                                        efi::u64_arg{ustart}, efi::u64_arg{uend - ustart},
                                        efi::u64_arg{EFI_MEMORY_WB});
                if (status != EFI_SUCCESS) {
                    efi_log_printf(EFI_WARNING
                                   "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                                   ustart, uend, status);
                    break;
                }
            }
            // A descriptor that does not reach past cur (length 0, or a wrapping end) would
            // hold the walk in place for ever.
            if (next <= cur)
                break;
            cur = next;
        }
    }
    return EFI_SUCCESS;
}

// Aims at code that is read-only and executable and data that is not executable. Failures are only
// logged, as the caller gets no status. Unlike efi_range_make_executable it rounds nothing, so
// base, code_size and size should be page multiples.
extern "C" void efi_protect_image_sections(u64 base, u64 size, u64 code_size)
{
    u64 proto = memattr_protocol;
    if (!proto)
        return;
    u64 attributes = 0;
    efi_status_t status = efi_proto_call(efi_memory_attribute_protocol, proto, get_memory_attributes,
                                         proto, efi::u64_arg{base}, efi::u64_arg{size}, &attributes);
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_WARNING
                       "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                       status);
        return;
    }
    status = efi_proto_call(efi_memory_attribute_protocol, proto, set_memory_attributes, proto,
                            efi::u64_arg{base}, efi::u64_arg{code_size}, efi::u64_arg{EFI_MEMORY_RO});
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_WARNING "WARNING: Failed to remap code region read-only\n");
        return;
    }
    // If the image was mapped non-executable, the data already is as wanted and only the code
    // needs the bit cleared. Otherwise the code can already run and the bit is set on the rest,
    // from base + code_size to the end.
    if (attributes & EFI_MEMORY_XP) {
        status = efi_proto_call(efi_memory_attribute_protocol, proto, clear_memory_attributes, proto,
                                efi::u64_arg{base}, efi::u64_arg{code_size}, efi::u64_arg{EFI_MEMORY_XP});
        if (status != EFI_SUCCESS)
            efi_log_printf(EFI_WARNING "WARNING: Failed to remap code region executable\n");
    } else {
        status = efi_proto_call(efi_memory_attribute_protocol, proto, set_memory_attributes, proto,
                                efi::u64_arg{base + code_size}, efi::u64_arg{size - code_size},
                                efi::u64_arg{EFI_MEMORY_XP});
        if (status != EFI_SUCCESS)
            efi_log_printf(EFI_WARNING "WARNING: Failed to remap data region non-executable\n");
    }
}
