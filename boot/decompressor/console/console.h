// The decompressor's console: an early serial port (16550-type UART) and the VGA text screen.
// It stays silent until decompressor_main gives it a screen size and boot_console_setup a port,
// which never happens on the EFI paths.
#pragma once
#include <kavon/ktl/types.h>

#include <kavon/bootlib/boot_cmdline.h>

extern "C" {
extern int serial_port_base;   // UART I/O base; 0 = no serial console
extern int screen_lines;       // text-screen rows; 0 = no screen
extern int screen_cols;        // text-screen columns; 0 = no screen
extern u64 video_memory;       // physical address of the text buffer (character, attribute)
extern u16 video_index_port;   // CRT controller index port; the data port follows it

void serial_write_byte(u8 byte);
void screen_scroll_up();
void console_putstr(const char *s);
void console_putnum(u64 value, u32 base, int min_digits);
void console_puthex(u64 value);
void console_putdec(u64 value);

void boot_warn(const char *message);
[[noreturn]] void boot_error(const char *message);
[[noreturn]] void boot_fatal_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

void serial_port_setup(int port, int baud);
void boot_console_setup();
}

// Bound of the transmitter wait: a UART that never reports an empty holding register delays
// each byte by this many status reads, then the byte is written anyway.
inline constexpr u32 serial_wait_limit = 0xffff;
