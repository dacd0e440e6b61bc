// Levelled kernel log on the serial console. Levels: 0 emergency .. 3 error, 4 warning, 5 notice,
// 6 information, 7 debug. A message's level is the marker "\001" and a digit at its start.
#pragma once
#include <kavon/ktl/types.h>
#include <stdarg.h>

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

inline constexpr int LOGLEVEL_DEFAULT = 4; // level of a message without a marker

extern "C" int _printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list ap);
// Messages of a level below this reach the console.
void set_console_loglevel(int level);

#define pr_emerg(fmt, ...) _printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) _printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) _printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) _printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) _printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) _printk(KERN_DEBUG fmt, ##__VA_ARGS__)

[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// With "kavon.debug_exit" a panic ends QEMU through isa-debug-exit with this status.
inline constexpr u8 PANIC_EXIT_STATUS = 3;
void set_panic_exit(bool enabled);
[[noreturn]] void panic_exit();
