// The sentinel clean-up: a loader that copied the boot image's first sector into a fresh block
// without clearing what it does not know leaves the image's 0xff at `sentinel`. Such a block keeps
// only the ranges of boot_params_keep_list; every other byte is cleared. One copy, shared by the
// protected-mode head, the decompressor and the kernel core (no library dependency).
#pragma once
#include <kavon/boot_params.h>

struct boot_params_to_save {
    u32 start;
    u32 len;
} KAVON_PACKED;
static_assert(sizeof(boot_params_to_save) == 8);

inline constexpr u32 BOOT_PARAMS_KEEP_COUNT = 20;

#define KAVON_KEEP(field) {__builtin_offsetof(boot_params, field), sizeof(boot_params::field)}
inline constexpr boot_params_to_save boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT] = {
    KAVON_KEEP(screen_info),
    KAVON_KEEP(apm_bios_info),
    KAVON_KEEP(tboot_addr),
    KAVON_KEEP(ist_info),
    KAVON_KEEP(hd0_info),
    KAVON_KEEP(hd1_info),
    KAVON_KEEP(sys_desc_table),
    KAVON_KEEP(olpc_ofw_header),
    KAVON_KEEP(efi_info),
    KAVON_KEEP(alt_mem_k),
    KAVON_KEEP(scratch),
    KAVON_KEEP(e820_entries),
    KAVON_KEEP(eddbuf_entries),
    KAVON_KEEP(edd_mbr_sig_buf_entries),
    KAVON_KEEP(edd_mbr_sig_buffer),
    KAVON_KEEP(secure_boot),
    KAVON_KEEP(hdr),
    KAVON_KEEP(e820_table),
    KAVON_KEEP(eddbuf),
    KAVON_KEEP(cc_blob_address),
};
#undef KAVON_KEEP

namespace kavon::detail {

// The complement of the keep list, worked out at compile time: clearing these ranges in place
// has the same result as copying the kept ranges into a zeroed scratch page and back, without
// needing the page.
struct boot_params_clear_plan {
    boot_params_to_save ranges[BOOT_PARAMS_KEEP_COUNT + 1];
    u32 count;
};

consteval boot_params_clear_plan make_boot_params_clear_plan()
{
    bool kept[BOOT_PARAMS_SIZE] = {};
    for (const auto &r : boot_params_keep_list)
        for (u32 i = r.start; i < r.start + r.len; i++)
            kept[i] = true; // out of range would fail constant evaluation
    boot_params_clear_plan plan = {};
    for (u32 i = 0; i < BOOT_PARAMS_SIZE;) {
        if (kept[i]) {
            i++;
            continue;
        }
        u32 start = i;
        while (i < BOOT_PARAMS_SIZE && !kept[i])
            i++;
        plan.ranges[plan.count++] = {start, i - start};
    }
    return plan;
}

inline constexpr boot_params_clear_plan boot_params_clear_ranges = make_boot_params_clear_plan();

} // namespace kavon::detail

// Runs the clean-up when the sentinel is set; returns whether it did. A block with sentinel 0 is
// left exactly as it is.
inline bool sanitize_boot_params(boot_params *bp)
{
    if (bp->sentinel == 0)
        return false;
    u8 *bytes = reinterpret_cast<u8 *>(bp);
    for (u32 r = 0; r < kavon::detail::boot_params_clear_ranges.count; r++) {
        const boot_params_to_save &gap = kavon::detail::boot_params_clear_ranges.ranges[r];
        for (u32 i = 0; i < gap.len; i++)
            bytes[gap.start + i] = 0;
    }
    return true;
}
