// decompressor_main: the decompressor's main routine on the legacy and protected-mode paths.
// The relocated head calls it once with the boot parameter block and the default output
// address; it returns the kernel core's entry address, to which the head jumps.
#include "coco/tdx.h"
#include "coco/unaccepted_memory.h"
#include "console/console.h"
#include "unpack/boot_heap.h"
#include "later_steps.h"
#include "port_io.h"
#include "unpack/unpack.h"

#include <kavon/boot_params.h>
#include <kavon/boot_params_keep.h>
#include <kavon/bootlib/cmdline.h>

namespace {

constexpr u64 kernel_mapping_size = 0x40000000; // the virtual window the kernel core may take
constexpr u64 two_mib_mask = 0x1fffff;

void setup_text_console(const boot_params &bp)
{
    if (bp.screen_info.orig_video_mode == 7) { // monochrome text
        video_index_port = 0x3b4;
        video_memory = 0xb0000;
    } else {
        video_index_port = 0x3d4;
        video_memory = 0xb8000;
    }
    screen_lines = bp.screen_info.orig_video_lines;
    screen_cols = bp.screen_info.orig_video_cols;
}

} // namespace

extern "C" u64 decompressor_main(boot_params *bp, u64 output)
{
    bp->hdr.loadflags &= static_cast<u8>(~LOADFLAG_KASLR);
    current_boot_params = bp;
    u64 virt_addr = kernel_link_address;

    // Of the two words, the one whose first occurrence stands later decides; absent counts 0.
    int encrypt_on = boot_cmdline_find_option_bool("mem_encrypt=on");
    int encrypt_off = boot_cmdline_find_option_bool("mem_encrypt=off");
    if (encrypt_on > encrypt_off)
        bp->hdr.xloadflags |= XLOADFLAG_MEM_ENCRYPTION;

    if (bp->sentinel)
        sanitize_boot_params(bp);

    setup_text_console(*bp);
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
    detect_tdx_guest();
    boot_console_setup();

    bp->acpi_rsdp_addr = find_rsdp_address();
    boot_heap_setup();

    kernel_payload payload = kernel_payload_info();
    u64 needed_size = kernel_output_size(payload);
    choose_load_addresses(reinterpret_cast<u64>(payload.frame), payload.compressed_size, &output,
                          needed_size, &virt_addr);

    if (output & two_mib_mask)
        boot_error("Destination physical address inappropriately aligned");
    if (virt_addr & two_mib_mask)
        boot_error("Destination virtual address inappropriately aligned");
    if (boot_heap_start >> 46)
        boot_error("Destination address too large");
    if (virt_addr + needed_size > kernel_mapping_size)
        boot_error("Destination virtual address is beyond the kernel mapping area");

    if (find_unaccepted_memory_table())
        unaccepted_range_accept(output, needed_size);

    s64 entry_offset = unpack_kernel(output, virt_addr, boot_error);
    retire_boot_exceptions();

    u32 nmis = early_nmi_tally;
    if (nmis) {
        console_putstr("Spurious early NMIs ignored: ");
        console_putnum(nmis, 10, 1);
        console_putstr("\n");
    }
    return output + static_cast<u64>(entry_offset);
}
