// choose_load_addresses: where the kernel core is unpacked (a random slot of usable memory) and
// which virtual base it runs at (a random 2 MiB step of the kernel mapping window).
#include <kavon/boot_params.h>
#include <kavon/bootlib/boot_cmdline.h>
#include <kavon/bootlib/string.h>

#include "console/console.h"
#include "paging/ident_map.h"
#include "placement/kaslr.h"

namespace {

void fill_fixed_avoid_entries(const boot_params &bp, u64 input, u64 output)
{
    kaslr_avoid_regions[avoid_image] = {input, output + bp.hdr.init_size - input};
    kaslr_avoid_regions[avoid_initrd] = {bp.hdr.ramdisk_image | u64{bp.ext_ramdisk_image} << 32,
                                         bp.hdr.ramdisk_size | u64{bp.ext_ramdisk_size} << 32};
    if (u64 cmdline = get_cmdline_address()) {
        const char *line = reinterpret_cast<const char *>(static_cast<uintptr_t>(cmdline));
        kaslr_avoid_regions[avoid_cmdline] = {cmdline, strnlen(line, kaslr_cmdline_copy_max) + 1};
    }
    kaslr_avoid_regions[avoid_boot_params] = {reinterpret_cast<u64>(&bp), sizeof(boot_params)};
}

// Slot number r mod total, counted through the table in order.
u64 pick_slot(u64 r)
{
    u64 n = r % kaslr_slot_total;
    for (u32 i = 0; i < kaslr_slot_area_count; i++) {
        if (n < kaslr_slot_table[i].slot_count)
            return kaslr_slot_table[i].address + n * kaslr_slot_align;
        n -= kaslr_slot_table[i].slot_count;
    }
    return 0;
}

// A random physical address, or 0 when randomisation can't place the image.
u64 choose_physical(u64 output, u64 image_size)
{
    u64 minimum = output < kaslr_minimum_cap ? output : kaslr_minimum_cap;
    minimum = (minimum + kaslr_slot_align - 1) & ~(kaslr_slot_align - 1);
    if (minimum + image_size > kaslr_memory_ceiling || memmap_too_many)
        return 0;
    kaslr_collect_slots(minimum, image_size);
    u64 addr = 0;
    if (kaslr_slot_total)
        addr = pick_slot(kaslr_get_random_long("Physical"));
    if (addr < minimum || addr + image_size > kaslr_memory_ceiling) {
        boot_warn("Invalid physical address chosen!\n");
        return 0;
    }
    return addr;
}

} // namespace

extern "C" void choose_load_addresses(u64 input, u64, u64 *output, u64 image_size, u64 *virt_addr)
{
    if (boot_cmdline_find_option_bool("nokaslr")) {
        boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_params &bp = *current_boot_params;
    bp.hdr.loadflags |= LOADFLAG_KASLR;
    kaslr_memory_ceiling = five_level_paging ? kaslr_ceiling_5_level : kaslr_ceiling_4_level;
    fill_fixed_avoid_entries(bp, input, *output);
    if (u64 cmdline = get_cmdline_address())
        kaslr_parse_options(cmdline);
    immovable_region_count = collect_srat_fixed_regions();

    u64 phys = choose_physical(*output, image_size);
    if (phys == 0)
        boot_warn("Physical KASLR disabled: no suitable memory region!");
    else if (phys != *output)
        *output = phys;

    // An image as large as the window has one place in it (the decompressor then refuses it).
    u64 slots = 1;
    if (image_size < kaslr_virtual_span)
        slots = (kaslr_virtual_span - image_size) / kaslr_slot_align + 1;
    *virt_addr = kaslr_virtual_base + kaslr_get_random_long("Virtual") % slots * kaslr_slot_align;
}
