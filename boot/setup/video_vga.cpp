// The VGA card: the fixed text modes of CGA/MDA/HGC, EGA and VGA adapters, with the font and
// scan-line programming their larger modes need.
#include "bios.h"
#include "machine.h"
#include "setup.h"
#include "video.h"

static video_mode_entry cga_modes[] = {{0x0F00, 80, 25, 0}};
static video_mode_entry ega_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};
static video_mode_entry vga_modes[] = {
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
    {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0},
};

struct vga_adapter_modes {
    const char *name;
    video_mode_entry *modes;
    int count;
};
static const vga_adapter_modes vga_adapter_table[3] = {
    {"CGA/MDA/HGC", cga_modes, 1},
    {"EGA", ega_modes, 2},
    {"VGA", vga_modes, 7},
};

extern "C" u8 port_read_indexed(u16 port, u8 index)
{
    setup_port_io.out_byte(index, port);
    return setup_port_io.in_byte(port + 1);
}

extern "C" void port_write_indexed(u8 value, u16 port, u8 index)
{
    setup_port_io.out_word(static_cast<u16>(value << 8 | index), port);
}

extern "C" u16 vga_crtc_port()
{
    return (setup_port_io.in_byte(0x3CC) & 1) ? 0x3D4 : 0x3B4;
}

extern "C" int vga_probe()
{
    bios_register_set out;
    video_int10(0x1200, 0x0010, 0, &out);
    setup_boot_params.screen_info.orig_video_ega_bx = out.bx;
    int adapter = 0;
    if (out.bl != 0x10) {
        if ((video_int10(0x1A00, 0x0010, 0, nullptr) & 0xFF) == 0x1A) {
            adapter = 2;
            setup_boot_params.screen_info.orig_video_isVGA = 1;
        } else {
            adapter = 1;
        }
    }
    video_adapter = adapter;
    const vga_adapter_modes &t = vga_adapter_table[adapter];
    video_card &card = video_card_table[VIDEO_CARD_VGA];
    card.card_name = t.name;
    card.modes = t.modes;
    return t.count;
}

// The register values carry over from call to call, as from one record changed in between.
static void vga_set_8x8_font()
{
    video_int10(0x1112, 0, 0, nullptr);      // load the 8x8 font
    video_int10(0x1200, 0x20, 0, nullptr);   // its print-screen routine
    video_int10(0x1201, 0x34, 0, nullptr);   // cursor emulation off
    video_int10(0x0100, 0x34, 0x0607, nullptr); // cursor on lines 6-7
}

static void vga_set_8x14_font()
{
    video_int10(0x1111, 0, 0, nullptr);      // load the 8x14 font
    video_int10(0x1201, 0x34, 0, nullptr);   // cursor emulation off
    video_int10(0x0100, 0x34, 0x0B0C, nullptr); // cursor on lines 11-12
}

static void vga_set_480_scanlines()
{
    static const u8 crtc_480[][2] = {{0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA},
                                     {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04}};
    u16 crtc = vga_crtc_port();
    for (const auto &reg : crtc_480)
        port_write_indexed(reg[1], crtc, reg[0]);
    u8 misc = (setup_port_io.in_byte(0x3CC) & 0x0D) | 0xE2;
    setup_port_io.out_byte(misc, 0x3C2);
}

// The overflow value 0x3e carries bit 8 (and a clear bit 9) of lines - 1 for 476 and 480 lines.
static void vga_set_vertical_end(u32 lines)
{
    u16 crtc = vga_crtc_port();
    port_write_indexed(0x3E, crtc, 0x07);
    port_write_indexed(static_cast<u8>(lines - 1), crtc, 0x12);
}

extern "C" int vga_set_mode(video_mode_entry *mode)
{
    u8 current = video_int10(0x0F00, 0, 0, nullptr) & 0xFF;
    video_int10(current == 7 ? 0x0007 : 0x0003, 0, 0, nullptr);
    video_do_restore = 1;
    video_force_cols = mode->x;
    video_force_rows = mode->y;
    switch (mode->mode) {
    case 0x0F01:
        vga_set_8x8_font();
        break;
    case 0x0F02:
        video_int10(0x1201, 0x30, 0, nullptr); // 350 scan lines
        video_int10(0x0003, 0x30, 0, nullptr);
        vga_set_8x8_font();
        break;
    case 0x0F03:
        vga_set_8x14_font();
        break;
    case 0x0F05:
        vga_set_480_scanlines();
        vga_set_vertical_end(480);
        break;
    case 0x0F06:
        vga_set_480_scanlines();
        vga_set_8x14_font();
        vga_set_vertical_end(476);
        break;
    case 0x0F07:
        vga_set_480_scanlines();
        vga_set_8x8_font();
        vga_set_vertical_end(480);
        break;
    default:
        break;
    }
    return 0;
}
