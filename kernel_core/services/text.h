// Text services behind sscanf and sized_strscpy. The exported names are C library names, so the
// logic carries its own and the kernel core's export wrappers (services/exports_text.cpp) call it;
// host tests call the logic directly.
#pragma once
#include <kavon/ktl/types.h>
#include <stdarg.h>

// Conversions: %d %i %u %x %X %o %c %s %n and %% with an optional '*' (no assignment), a width,
// and the lengths hh h l ll z. Blanks in the format match any run of blanks (also none) in the
// text; other characters match themselves. The result is the number of assignments made; the
// scan stops at the first mismatch or at the end of the text.
int kernel_vsscanf(const char *text, const char *fmt, va_list ap);
int kernel_sscanf(const char *text, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));

// sprintf: the boot library's formatting without a bound (the callers' page buffers hold what
// their formats can produce). The result is the number of characters written.
int kernel_vsprintf(char *buf, const char *fmt, va_list ap);

// Copies at most size - 1 characters and always terminates (when size is not 0). The result is
// the length copied, or -E2BIG (-7) when the source did not fit (or size is 0).
long kernel_strscpy(char *dest, const char *src, size_t size);

inline constexpr int E2BIG_ERRNO = 7;
