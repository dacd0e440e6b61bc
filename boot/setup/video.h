// Video mode selection: the mode records, the card table and what the card drivers share.
#pragma once
#include <kavon/ktl/types.h>

#include "bios.h"

struct KAVON_PACKED video_mode_entry {
    u16 mode;  // mode id; 0 = named by its size only
    u16 x;     // columns, or pixels across
    u16 y;     // rows, or pixels down
    u16 depth; // bits per pixel; 0 = text
};
static_assert(sizeof(video_mode_entry) == 8);
static_assert(__builtin_offsetof(video_mode_entry, x) == 2);
static_assert(__builtin_offsetof(video_mode_entry, y) == 4);
static_assert(__builtin_offsetof(video_mode_entry, depth) == 6);

struct video_card {
    const char *card_name;
    int (*set_mode)(video_mode_entry *mode);
    int (*probe)(); // may be null
    video_mode_entry *modes;
    int mode_count;
    int unsafe;      // 1: probed only on "scan"
    u16 xmode_first; // ids set_mode takes without a table entry
    u16 xmode_count;
};

constexpr u16 VID_MODE_NORMAL = 0xFFFF;
constexpr u16 VID_MODE_EXTENDED = 0xFFFE;
constexpr u16 VID_MODE_ASK = 0xFFFD;
constexpr u16 VID_MODE_CURRENT = 0x0F04;
constexpr u16 VID_MODE_RECALC = 0x8000;

constexpr int VIDEO_CARD_COUNT = 3;
constexpr int VIDEO_CARD_VGA = 0, VIDEO_CARD_VESA = 1, VIDEO_CARD_BIOS = 2;

extern "C" {
extern video_card video_card_table[VIDEO_CARD_COUNT];
extern int video_adapter; // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
extern u16 video_segment;
extern int video_graphic_mode;
extern int video_do_restore;
extern u16 video_force_cols, video_force_rows;
extern u8 vesa_controller_info_buffer[256];
extern u8 vesa_mode_info_buffer[256];

struct video_saved_screen_record {
    u16 cols, rows, cursor_x, cursor_y;
    u32 cells; // heap offset of the copy; 0 = nothing saved
};
extern video_saved_screen_record video_saved_screen;
extern u8 video_cards_probed[2]; // safe, unsafe

// INT 10h with AX, BX and CX (the rest as bios_register_set_init leaves it); returns AX as the
// BIOS left it, and all registers in *out when out is not null.
u16 video_int10(u16 ax, u16 bx, u16 cx, bios_register_set *out);
int video_set_mode(u16 mode);
void video_probe_cards(int unsafe);
int video_mode_defined(u16 id);
void video_store_mode_params();
void video_store_cursor();
u16 video_mode_menu();

int vga_probe();
int vga_set_mode(video_mode_entry *mode);
int vesa_probe();
int vesa_set_mode(video_mode_entry *mode);
void vesa_store_edid();
int bios_probe();
int bios_set_mode(video_mode_entry *mode);
int bios_set_mode_raw(u8 mode);
u16 vga_crtc_port();
u8 port_read_indexed(u16 port, u8 index);
void port_write_indexed(u8 value, u16 port, u8 index);
void vga_recalc_vertical();
}
