/* Bounded formatted printing for the EFI stub and the decompressor's fatal messages.
 *
 * The subset: flags - + space # 0, width and precision (digits or *), length h hh l ll, and the
 * conversions c s d i u o x X p (%lc and %ls take UTF-16 and print UTF-8). Any other conversion
 * character ends the formatting where it stands. The result is the length of the complete output;
 * at most size - 1 characters are stored, NUL-terminated when size is not 0. */
#pragma once
#include <stdarg.h>

#include <kavon/bootlib/linkage.h>
#include <kavon/ktl/types.h>

BOOTLIB_EXTERN_C_BEGIN

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int snprintf(char *buf, size_t size, const char *fmt, ...);

/* As vsnprintf, for one message line in a fixed buffer (size at least 16): a text that does not
 * fit is cut visibly, its end replaced by " [...]", with its closing newline kept when it had
 * one, so that a long message never runs into the next line. The result is the length stored. */
int vsnprintf_line(char *buf, size_t size, const char *fmt, va_list args);

/* The same formatting with no bound on the text: buf (size at least 4) is filled and handed to
 * sink whenever it is full and once at the end, so a text longer than buf goes out whole, in
 * pieces that never split a UTF-8 character. The result is the length of the text. */
typedef void (*format_sink)(void *ctx, const char *text, size_t len);
int vsinkprintf(format_sink sink, void *ctx, char *buf, size_t size, const char *fmt, va_list args);

BOOTLIB_EXTERN_C_END
