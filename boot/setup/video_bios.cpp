// The BIOS card: text modes found by trying BIOS mode numbers, probed only on "scan" since
// setting an unknown mode number may upset some adapters.
#include "bios.h"
#include "machine.h"
#include "setup.h"
#include "video.h"

extern "C" int bios_set_mode_raw(u8 mode)
{
    video_int10(mode, 0, 0, nullptr);
    u8 now = video_int10(0x0F00, 0, 0, nullptr) & 0x7F;
    video_do_restore = 1;
    if (now == mode)
        return 0;
    u8 recorded = setup_boot_params.screen_info.orig_video_mode;
    if (now != recorded)
        video_int10(recorded, 0, 0, nullptr);
    return -1;
}

extern "C" int bios_set_mode(video_mode_entry *mode)
{
    return bios_set_mode_raw(static_cast<u8>(mode->mode));
}

extern "C" int bios_probe()
{
    if (video_adapter != 1 && video_adapter != 2)
        return 0;
    u8 saved = setup_boot_params.screen_info.orig_video_mode;
    u16 crtc = vga_crtc_port();
    video_card &card = video_card_table[VIDEO_CARD_BIOS];
    setup_heap_cursor = (setup_heap_cursor + 1) & ~1u;
    card.modes = static_cast<video_mode_entry *>(setup_pointer(setup_heap_cursor));
    int count = 0;
    for (u16 id = 0x114; id <= 0x17F; id++) {
        if (setup_heap_room() <= 7)
            break;
        if (video_mode_defined(id))
            continue;
        if (bios_set_mode_raw(static_cast<u8>(id - 0x100)))
            continue;
        if (port_read_indexed(0x3C0, 0x10) & 1) // attribute controller in graphics mode
            continue;
        if (port_read_indexed(0x3CE, 0x06) & 1) // graphics controller in graphics mode
            continue;
        if (port_read_indexed(crtc, 0x0F)) // cursor location low
            continue;
        auto *e = static_cast<video_mode_entry *>(setup_pointer(setup_heap_take(sizeof(video_mode_entry))));
        e->mode = id;
        e->x = far_read16(0, 0x44A);
        e->y = static_cast<u16>(far_read8(0, 0x484) + 1);
        e->depth = 0;
        count++;
    }
    bios_set_mode_raw(saved);
    return count;
}
