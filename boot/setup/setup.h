// The setup program's routines and state, shared between its files.
#pragma once
#include <stdarg.h>
#include <kavon/boot_params.h>
#include <kavon/ktl/types.h>

constexpr u32 SETUP_TAIL_MARKER = 0x5A5AAA55;
constexpr u32 SETUP_STACK_SIZE = 1024;
constexpr u16 OLD_CL_MAGIC = 0xA33F;
// A real-mode segment offset reaches at most this far: a command line at or above it can't be read.
constexpr u32 REAL_MODE_LIMIT = 0x100000;

extern "C" {
extern boot_params setup_boot_params;
extern u32 setup_heap_cursor;
extern u32 setup_heap_end;

[[noreturn]] void setup_main();
[[noreturn]] void setup_halt();
int setup_heap_room();
u32 setup_heap_take(u32 size);
void setup_boot_params_from_header();

// Console.
extern u32 setup_serial_port_base;
void setup_putchar(int ch);
void setup_puts(const char *s);
int setup_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int setup_vsnprintf(char *buf, u32 size, const char *fmt, va_list args);
void setup_serial_console();
void serial_port_setup(u16 port, int baud);
void io_port_delay();
int kbd_key_ready();
int kbd_read_key();
void kbd_flush();
int rtc_read_seconds();
int kbd_wait_key();

// Command line.
bool setup_cmdline_reachable();
int cmdline_find_option(u32 cmdline, const char *option, char *buffer, int size);
int cmdline_find_option_bool(u32 cmdline, const char *option);
// The two lookups on the header's command line; an unreachable line reads as no line.
int setup_find_option(const char *option, char *buffer, int size);
int setup_find_option_bool(const char *option);

// Processor check.
int setup_cpu_check();
int setup_check_cpu(int *level, int *required_level, const u32 **missing);
int setup_cpu_level();

// Memory map, disks, video, protected mode.
void probe_memory_map();
void probe_bios_disks();
int edd_probe_drive(u8 drive, edd_info *info);
void edd_read_mbr_signature(u8 drive, const edd_info *info, u32 *slot);
void choose_video_mode();
extern const u64 setup_boot_gdt[5];
[[noreturn]] void enter_protected_mode();
int a20_gate_open();
u32 a20_test(u32 passes);
int keyboard_controller_drain();
}

// The setup program's own copies of the small string routines (32-bit sizes, no overlap guard).
namespace setup {
void *memcpy(void *dst, const void *src, u32 n);
void *memset(void *dst, int c, u32 n);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, u32 n);
u32 strnlen(const char *s, u32 maxlen);
u32 strlen(const char *s);
u64 simple_strtoull(const char *s, char **endp, unsigned base);
// Formats into buf, storing at most size - 1 bytes and a NUL (setup_vsnprintf).
int snprintf(char *buf, u32 size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
}
