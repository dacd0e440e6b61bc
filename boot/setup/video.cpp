// Video mode selection: the mode numbering, the card table, probing, the menu, and the text
// screen saved before the change and put back afterwards.
#include "video.h"

#include "bios.h"
#include "machine.h"
#include "setup.h"

// The text window at video_segment: a restore or save larger than this would run into memory
// that is no text screen (or off the end of the segment).
constexpr u32 TEXT_WINDOW_BYTES = 0x8000;
// A space (0x20) in the low byte and attribute 0x07, light grey on black, in the high byte.
constexpr u16 BLANK_CELL = 0x0720;
// The digits are 28, 12, 10 and 23, and ((28 * 16 + 12) * 16 + 10) * 16 + 23 = 0x1CCB7. That is
// beyond 16 bits, so it can't clash with a mode number.
constexpr u32 MENU_SCAN = 0x1CCB7; // "scan" read by the menu's digit rule

extern "C" {
// The order counts: video_set_mode takes the first match, and menu positions run on from card to
// card. Mode counts stay 0 until video_probe_cards runs. The last two numbers let VESA take ids
// 0x200-0x3FF and BIOS 0x100-0x17F without a table entry.
video_card video_card_table[VIDEO_CARD_COUNT] = {
    {"VGA", vga_set_mode, vga_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_set_mode, vesa_probe, nullptr, 0, 0, 0x200, 0x200},
    {"BIOS", bios_set_mode, bios_probe, nullptr, 0, 1, 0x100, 0x80},
};
int video_adapter;
u16 video_segment;
int video_graphic_mode;
int video_do_restore;
u16 video_force_cols, video_force_rows;
video_saved_screen_record video_saved_screen;
u8 video_cards_probed[2];
}

extern "C" u16 video_int10(u16 ax, u16 bx, u16 cx, bios_register_set *out)
{
    bios_register_set in, result;
    bios_register_set_init(&in);
    in.ax = ax;
    in.bx = bx;
    in.cx = cx;
    bios_call(0x10, &in, &result);
    if (out)
        *out = result;
    return result.ax;
}

extern "C" void video_store_cursor()
{
    bios_register_set out;
    video_int10(0x0300, 0, 0, &out);
    screen_info &si = setup_boot_params.screen_info;
    si.orig_x = out.dl;
    si.orig_y = out.dh;
    // Cursor switched off, or its end line above its start line: no visible cursor.
    if ((out.ch & 0x20) || (out.cl & 0x1F) < (out.ch & 0x1F))
        si.flags |= 1;
}

extern "C" void video_store_mode_params()
{
    video_store_cursor();
    bios_register_set out;
    video_int10(0x0F00, 0, 0, &out);
    screen_info &si = setup_boot_params.screen_info;
    // Bit 7 of the reported mode is the "screen not cleared" flag, not part of the number.
    si.orig_video_mode = out.al & 0x7F;
    si.orig_video_page = out.bh;
    // Mode 7 is monochrome text, whose memory lies at 0xB000; colour text is at 0xB800.
    video_segment = si.orig_video_mode == 7 ? 0xB000 : 0xB800;
    si.orig_video_points = far_read16(0, 0x485);
    u16 cols = far_read16(0, 0x44A);
    // The BIOS keeps the row count minus one at 0x484. Adapter 0 gets a fixed 25 instead.
    u16 rows = video_adapter == 0 ? 25 : far_read8(0, 0x484) + 1;
    if (video_force_cols)
        cols = video_force_cols;
    if (video_force_rows)
        rows = video_force_rows;
    si.orig_video_cols = static_cast<u8>(cols);
    si.orig_video_lines = static_cast<u8>(rows);
}

// Needs the sizes and cursor from video_store_mode_params. On either early return s.cells is not
// set, and a zero there makes choose_video_mode skip the restore.
static void video_save_screen()
{
    const screen_info &si = setup_boot_params.screen_info;
    video_saved_screen_record &s = video_saved_screen;
    s.cols = si.orig_video_cols;
    s.rows = si.orig_video_lines;
    s.cursor_x = si.orig_x;
    s.cursor_y = si.orig_y;
    u32 cells = static_cast<u32>(s.cols) * s.rows;
    if (cells * 2 > TEXT_WINDOW_BYTES)
        return;
    // Asks for 512 bytes more than the copy takes: an 80x25 screen copies 4000 bytes but needs
    // 4512 free.
    if (setup_heap_room() < static_cast<int>((cells + 256) * 2))
        return;
    s.cells = setup_heap_take(cells * 2);
    u16 *copy = static_cast<u16 *>(setup_pointer(s.cells));
    for (u32 i = 0; i < cells; i++)
        copy[i] = far_read16(video_segment, static_cast<u16>(i * 2));
}

// Fits the saved text to the new screen size, cropping what is too wide or too tall and blanking
// the rest. Going from 80x25 to 80x50, rows 25 to 49 are filled with BLANK_CELL.
static void video_restore_screen()
{
    const screen_info &si = setup_boot_params.screen_info;
    video_saved_screen_record &s = video_saved_screen;
    u32 xs = si.orig_video_cols, ys = si.orig_video_lines;
    if (xs * ys * 2 > TEXT_WINDOW_BYTES)
        return;
    const u16 *src = static_cast<const u16 *>(setup_pointer(s.cells));
    u32 dst = 0;
    for (u32 r = 0; r < ys; r++) {
        u32 kept = r < s.rows ? (s.cols < xs ? s.cols : xs) : 0;
        for (u32 c = 0; c < xs; c++, dst += 2)
            far_write16(video_segment, static_cast<u16>(dst), c < kept ? src[c] : BLANK_CELL);
        // Steps by the saved width, not the new one, so that cropped or widened rows still start
        // at the right cell.
        if (r < s.rows)
            src += s.cols;
    }
    // The old cursor position may lie outside a smaller screen, so it is pulled back to the last
    // column and row.
    if (s.cursor_x >= xs)
        s.cursor_x = static_cast<u16>(xs - 1);
    if (s.cursor_y >= ys)
        s.cursor_y = static_cast<u16>(ys - 1);
    bios_register_set in;
    bios_register_set_init(&in);
    in.ah = 0x02;
    in.bh = 0;
    in.dh = static_cast<u8>(s.cursor_y);
    in.dl = static_cast<u8>(s.cursor_x);
    bios_call(0x10, &in, nullptr);
    // Reads the cursor back so that screen_info agrees with the position just set.
    video_store_cursor();
}

// The argument also indexes video_cards_probed, so it must be 0 or 1. Each group is probed once; a
// repeated "scan" returns at the flag.
extern "C" void video_probe_cards(int unsafe)
{
    if (video_cards_probed[unsafe])
        return;
    video_cards_probed[unsafe] = 1;
    for (video_card &card : video_card_table)
        if (card.unsafe == unsafe)
            card.mode_count = card.probe ? card.probe() : 0;
}

extern "C" int video_mode_defined(u16 id)
{
    for (const video_card &card : video_card_table)
        for (int i = 0; i < card.mode_count; i++)
            if (card.modes[i].mode == id)
                return 1;
    return 0;
}

// Programs the last displayed scan line. For 25 rows of a 16-line font it is 399 = 0x18F: 0x8F
// goes to register 0x12, and bits 8 and 9 go to bits 1 and 6 of register 0x07.
extern "C" void vga_recalc_vertical()
{
    u32 rows = video_force_rows;
    if (!rows)
        rows = far_read8(0, 0x484) + 1u;
    u32 font = far_read8(0, 0x485);
    u32 end = rows * font - 1;
    u16 crtc = vga_crtc_port();
    // Bit 7 of register 0x11 write-protects registers 0 to 7, so it has to be cleared before 0x07
    // is written.
    port_write_indexed(port_read_indexed(crtc, 0x11) & 0x7F, crtc, 0x11);
    port_write_indexed(static_cast<u8>(end), crtc, 0x12);
    u8 overflow = port_read_indexed(crtc, 0x07) & 0xBD;
    overflow |= ((end >> 7) & 0x02) | ((end >> 3) & 0x40);
    port_write_indexed(overflow, crtc, 0x07);
}

// Returns 0 on success, the driver's nonzero result when it refuses the mode, and -1 when no card
// knows it.
extern "C" int video_set_mode(u16 mode)
{
    if (mode == VID_MODE_CURRENT)
        return 0;
    // The special values have bit 15 set too, so they must be translated before VID_MODE_RECALC is
    // masked off.
    u16 m = mode == VID_MODE_NORMAL ? 0x0F00 : mode == VID_MODE_EXTENDED ? 0x0F01 : mode;
    u16 id = m & ~VID_MODE_RECALC;
    int result = -1;
    bool found = false;
    u16 position = 0;
    for (video_card &card : video_card_table) {
        for (int i = 0; i < card.mode_count && !found; i++) {
            video_mode_entry &e = card.modes[i];
            bool visible = e.x || e.y;
            // An id can be a menu position, an entry's own mode number, or a size with rows in the
            // high byte: 80x25 is 0x1950.
            if ((id == position && visible) || id == e.mode || id == ((e.y << 8) + e.x)) {
                result = card.set_mode(&e);
                found = true;
            }
            if (visible)
                position++;
        }
    }
    // Reached without a match in the tables, this pass hands the bare id to the first card whose
    // range holds it, in an entry whose size is zero.
    for (video_card &card : video_card_table) {
        if (found)
            break;
        if (card.xmode_count && id >= card.xmode_first && id - card.xmode_first < card.xmode_count) {
            video_mode_entry e{id, 0, 0, 0};
            result = card.set_mode(&e);
            found = true;
        }
    }
    if (!found)
        return -1;
    if (result)
        return result;
    if (m & VID_MODE_RECALC)
        vga_recalc_vertical();
    return 0;
}

static void video_menu_list()
{
    int n = 0;
    for (const video_card &card : video_card_table)
        n += card.mode_count;
    // Long lists are printed three modes to a line.
    int per_line = n > 19 ? 3 : 1;
    for (int i = 0; i < per_line; i++)
        setup_puts("Mode: Resolution:  Type: ");
    setup_putchar('\n');
    char ch = '0';
    int column = 0;
    for (const video_card &card : video_card_table) {
        for (int i = 0; i < card.mode_count; i++) {
            const video_mode_entry &e = card.modes[i];
            if (!e.x || !e.y)
                continue;
            char size[16];
            if (e.depth)
                setup::snprintf(size, sizeof size, "%dx%d", e.y, e.depth);
            else
                setup::snprintf(size, sizeof size, "%d", e.y);
            u16 id = e.mode ? e.mode : static_cast<u16>((e.y << 8) + e.x);
            setup_printf("%c %03X %4dx%-7s %-6s", ch, id, e.x, size, card.card_name);
            if (++column == per_line) {
                setup_putchar('\n');
                column = 0;
            }
            // Labels run 0-9, then a-z, then blank. menu_digit turns a label back into a position:
            // 'a' is 10 and 'z' is 35.
            ch = ch == '9' ? 'a' : ch == 'z' || ch == ' ' ? ' ' : static_cast<char>(ch + 1);
        }
    }
    if (column)
        setup_putchar('\n');
}

static bool menu_key_is_alnum(int k)
{
    return (k >= '0' && k <= '9') || (k >= 'A' && k <= 'Z') || (k >= 'a' && k <= 'z');
}

// The digit rule: '0'-'9' are 0-9, a letter of either case its place from 'a' plus 10.
static u32 menu_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Returns the chosen number without checking that it exists; choose_video_mode finds out by
// setting it. Space, a zero from kbd_wait_key or an empty entry keeps the current mode.
extern "C" u16 video_mode_menu()
{
    setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    kbd_flush();
    for (;;) {
        int k = kbd_wait_key();
        if (k == ' ' || k == 0)
            return VID_MODE_CURRENT;
        if (k == '\r')
            break;
        setup_putchar(0x07);
    }
    for (;;) {
        video_menu_list();
        setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        char entry[4];
        int len = 0;
        for (;;) {
            int k = kbd_read_key();
            if (k == 0x08) {
                if (len) {
                    setup_putchar(0x08);
                    // Backspace only moves the cursor, so a space overwrites the character before
                    // stepping back again.
                    setup_putchar(0x20);
                    setup_putchar(0x08);
                    len--;
                }
            } else if (menu_key_is_alnum(k)) {
                // Further keys are dropped without an echo, which keeps entry within its four
                // bytes.
                if (len < 4) {
                    entry[len++] = static_cast<char>(k);
                    setup_putchar(k);
                }
            } else if (k == '\r') {
                setup_putchar('\n');
                break;
            }
        }
        if (!len)
            return VID_MODE_CURRENT;
        u32 value = 0;
        for (int i = 0; i < len; i++)
            value = value * 16 + menu_digit(entry[i]);
        if (value != MENU_SCAN)
            return static_cast<u16>(value);
        // After the scan the loop prints the list again with any modes it added.
        video_probe_cards(1);
    }
}

// The order matters: the mode parameters give video_save_screen its dimensions, and the copy must
// be taken before a mode change can clear the screen.
extern "C" void choose_video_mode()
{
    u16 mode = setup_boot_params.hdr.vid_mode;
    // Moves the heap cursor back to the end of the program, so earlier heap blocks may be
    // overwritten from here on.
    setup_heap_cursor = setup_end_offset();
    video_store_mode_params();
    video_save_screen();
    video_probe_cards(0);
    for (;;) {
        if (mode == VID_MODE_ASK)
            mode = video_mode_menu();
        if (!video_set_mode(mode))
            break;
        setup_printf("Undefined video mode number: %x\n", mode);
        // A failed mode leads to the menu, and the loop goes on until a mode is accepted.
        mode = VID_MODE_ASK;
    }
    setup_boot_params.hdr.vid_mode = mode;
    vesa_store_edid();
    // Must come before the restore, which reads the new mode's size and segment.
    if (!video_graphic_mode)
        video_store_mode_params();
    if (video_do_restore && !video_graphic_mode && video_saved_screen.cells)
        video_restore_screen();
}
