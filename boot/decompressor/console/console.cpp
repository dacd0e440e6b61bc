// Output side of the decompressor console: serial port, text screen, numbers, warnings and
// fatal errors.
#include "console/console.h"

#include "cpu.h"
#include "phys_mem.h"
#include "port_io.h"

#include <kavon/boot_params.h>

extern "C" {
// Sends each string to the serial port and then to text memory, skipping whichever is not
// configured. The globals here are that configuration, and zero values mean absent, so printing
// before set-up does nothing. Numbers, warnings and fatal errors are all built on console_putstr.
// The cursor lives in the boot parameters' screen_info between calls, so output continues where
// the loader stopped.
int serial_port_base;
int screen_lines;
int screen_cols;
u64 video_memory;
u16 video_index_port;
}

namespace {

// Each text buffer (0xb0000 monochrome, 0xb8000 colour) is 32 KiB; a geometry from the loader
// that would reach past it is cut down to the rows that fit.
constexpr u32 text_memory_size = 0x8000;

constexpr u8 uart_lsr = 5;
constexpr u8 uart_lsr_thre = 0x20;

struct text_screen {
    u8 *cells;
    u32 lines;
    u32 cols;
};

// The screen as configured, or lines 0 when there is none.
text_screen current_screen()
{
    if (screen_lines <= 0 || screen_cols <= 0)
        return {nullptr, 0, 0};
    u32 cols = static_cast<u32>(screen_cols);
    u32 lines = static_cast<u32>(screen_lines);
    // Limiting the columns first means a row never exceeds the 32 KiB, so the division below
    // yields at least one row.
    if (cols > text_memory_size / 2)
        cols = text_memory_size / 2;
    // Example: 80 columns take 160 bytes a row, so 255 rows are cut to 32768 / 160 = 204.
    if (lines * cols * 2 > text_memory_size)
        lines = text_memory_size / (2 * cols);
    return {phys_ptr(video_memory, u64{lines} * cols * 2), lines, cols};
}

// Needs at least one line. Only the characters of the last row are blanked; its attribute bytes
// stay, so the colours persist.
void scroll(const text_screen &screen)
{
    u32 row_bytes = screen.cols * 2;
    __builtin_memmove(screen.cells, screen.cells + row_bytes, row_bytes * (screen.lines - 1));
    u8 *last = screen.cells + row_bytes * (screen.lines - 1);
    for (u32 x = 0; x < screen.cols; ++x)
        last[x * 2] = ' ';
}

void serial_putstr(const char *s)
{
    if (serial_port_base == 0)
        return;
    for (; *s; ++s) {
        if (*s == '\n')
            serial_write_byte('\r');
        serial_write_byte(static_cast<u8>(*s));
    }
}

void screen_putstr(const char *s)
{
    text_screen screen = current_screen();
    if (screen.lines == 0 || !current_boot_params)
        return;
    screen_info &si = current_boot_params->screen_info;
    // The cursor comes from the loader's block: keep it on the screen.
    u32 x = si.orig_x < screen.cols ? si.orig_x : screen.cols - 1;
    u32 y = si.orig_y < screen.lines ? si.orig_y : screen.lines - 1;
    auto new_line = [&] {
        // On the bottom row the text moves up instead and y stays put.
        if (y + 1 < screen.lines)
            ++y;
        else
            scroll(screen);
        x = 0;
    };
    for (; *s; ++s) {
        if (*s == '\n') {
            new_line();
            continue;
        }
        screen.cells[(y * screen.cols + x) * 2] = static_cast<u8>(*s);
        // Wrapping as soon as the row is full keeps x below cols, so the next cell and the cursor
        // position stay on the screen.
        if (++x >= screen.cols)
            new_line();
    }
    si.orig_x = static_cast<u8>(x);
    si.orig_y = static_cast<u8>(y);

    // The cursor position is a cell index, sent as high byte (register 14) and low byte (15): row
    // 2, column 5 of 80 is 165, so 0 and 0xa5.
    u32 pos = y * screen.cols + x;
    port_write8(14, video_index_port);
    port_write8(static_cast<u8>(pos >> 8), static_cast<u16>(video_index_port + 1));
    port_write8(15, video_index_port);
    port_write8(static_cast<u8>(pos), static_cast<u16>(video_index_port + 1));
}

} // namespace

extern "C" void serial_write_byte(u8 byte)
{
    // No check for port 0 here; serial_putstr makes it before calling.
    u16 base = static_cast<u16>(serial_port_base);
    for (u32 i = 0; i < serial_wait_limit; ++i) {
        if (port_read8(static_cast<u16>(base + uart_lsr)) & uart_lsr_thre)
            break;
        cpu_relax();
    }
    port_write8(byte, base);
}

extern "C" void screen_scroll_up()
{
    text_screen screen = current_screen();
    if (screen.lines != 0)
        scroll(screen);
}

extern "C" void console_putstr(const char *s)
{
    serial_putstr(s);
    screen_putstr(s);
}

extern "C" void console_putnum(u64 value, u32 base, int min_digits)
{
    if (base < 2 || base > 36)
        base = 10;
    char digits[80];
    int pos = sizeof(digits) - 1;
    digits[pos] = '\0';
    int count = 0;
    // Digits are produced lowest first, so the buffer fills from its end. Its 79 places hold the
    // 64 digits of a full value in base 2; a larger min_digits is cut there.
    while ((value != 0 || count < min_digits) && pos > 0) {
        u32 digit = static_cast<u32>(value % base);
        digits[--pos] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
        ++count;
    }
    // Reached for value 0 with min_digits of 0 or less, which would otherwise print nothing.
    if (count == 0)
        digits[--pos] = '0';
    console_putstr(digits + pos);
}

extern "C" void console_puthex(u64 value) { console_putnum(value, 16, 16); }
extern "C" void console_putdec(u64 value) { console_putnum(value, 10, 1); }

extern "C" void boot_warn(const char *message)
{
    console_putstr("\n\n");
    console_putstr(message);
    console_putstr("\n\n");
}

extern "C" void boot_error(const char *message)
{
    boot_warn(message);
    console_putstr(" -- System halted");
    cpu_halt_forever();
}
