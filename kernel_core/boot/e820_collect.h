// The whole firmware memory map: the entries in boot_params, then those the boot path had no room
// for, carried in setup_data records of type SD_TYPE_MEMMAP_OVERFLOW.
#pragma once
#include "boot/boot_records.h"

inline constexpr u32 E820_COLLECT_MAX = 512;

struct e820_collection {
    boot_e820_entry entries[E820_COLLECT_MAX];
    u32 count;
    bool truncated;           // more entries than fit; the rest are ignored
    setup_data_chain_status chain;
};

// Reader as for setup_data_for_each: bool read(u64 phys, void *dst, u32 len) const.
template <class Reader>
void e820_collect(const boot_params &bp, const Reader &phys, e820_collection &out)
{
    out.count = 0;
    out.truncated = false;
    const u32 n = boot_params_e820_count(bp);
    for (u32 i = 0; i < n; i++)
        out.entries[out.count++] = bp.e820_table[i];
    auto result = setup_data_for_each(bp.hdr.setup_data, phys, [&](const setup_data_record &rec) {
        if (rec.type != SD_TYPE_MEMMAP_OVERFLOW)
            return true;
        const u32 entries = rec.len / sizeof(boot_e820_entry);
        for (u32 i = 0; i < entries; i++) {
            if (out.count == E820_COLLECT_MAX) {
                out.truncated = true;
                return false;
            }
            boot_e820_entry e;
            if (!phys.read(rec.data_addr() + u64{i} * sizeof(e), &e, sizeof(e)))
                return true;
            out.entries[out.count++] = e;
        }
        return true;
    });
    out.chain = result.status;
}
