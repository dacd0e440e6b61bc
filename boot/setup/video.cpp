// Video mode selection.
// FIXME: the mode menu and the VGA, VESA and BIOS card drivers are missing; until they come the
// current mode is kept and only what the BIOS reports about it is recorded.
#include "bios.h"
#include "machine.h"
#include "setup.h"

static void video_store_cursor()
{
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ah = 0x03;
    bios_call(0x10, &in, &out);
    screen_info &si = setup_boot_params.screen_info;
    si.orig_x = out.dl;
    si.orig_y = out.dh;
    if ((out.ch & 0x20) || (out.cl & 0x1F) < (out.ch & 0x1F))
        si.flags |= 1;
}

static void video_store_mode_params()
{
    video_store_cursor();
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ah = 0x0F;
    bios_call(0x10, &in, &out);
    screen_info &si = setup_boot_params.screen_info;
    si.orig_video_mode = out.al & 0x7F;
    si.orig_video_page = out.bh;
    si.orig_video_points = static_cast<u16>(far_read8(0, 0x485) | far_read8(0, 0x486) << 8);
    si.orig_video_cols = far_read8(0, 0x44A);
    si.orig_video_lines = 25;
}

extern "C" void choose_video_mode()
{
    setup_heap_cursor = setup_end_offset();
    video_store_mode_params();
}
