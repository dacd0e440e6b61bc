/* Byte-string, number-parsing and memory routines of the boot path.
 *
 * Plain byte strings: no locale, no wide characters; bytes compare as unsigned values. Nothing here
 * keeps state or allocates. In hosted builds the names that the C library also has are renamed by
 * <kavon/bootlib/host_rename.h> (forced in by the boot_lib_host target). */
#pragma once
#include <kavon/bootlib/linkage.h>
#include <kavon/ktl/types.h>

BOOTLIB_EXTERN_C_BEGIN

/* 0 when the first n bytes are equal (always for n = 0), else 1: equality only, never order. */
int memcmp(const void *s1, const void *s2, size_t n);
int bcmp(const void *s1, const void *s2, size_t n);
/* The first differing byte of s1 minus that of s2, both unsigned (-255..255); 0 when equal. */
int strcmp(const char *s1, const char *s2);
/* -1 or 1 at the first differing pair within n bytes (by unsigned order), else 0. */
int strncmp(const char *s1, const char *s2, size_t n);
size_t strnlen(const char *s, size_t maxlen);
size_t strlen(const char *s);
/* An empty needle gives haystack; NULL when the needle occurs nowhere. */
char *strstr(const char *haystack, const char *needle);
/* c is taken as a byte; c = 0 finds the terminating NUL. */
char *strchr(const char *s, int c);

/* Leading decimal digits as u32, wrapping modulo 2^32; no sign, no white space. */
u32 parse_decimal_uint(const char *s);
/* Base 0 detects 0x (followed by a hex digit) and a leading 0; base 16 skips a 0x prefix. The value
 * wraps modulo 2^64. endp, when not NULL, receives the first character not used. */
u64 simple_strtoull(const char *s, char **endp, unsigned int base);
s64 simple_strtoll(const char *s, char **endp, unsigned int base);
/* Strict parse: one optional leading '+', at least one digit, an optional '\n', then the end.
 * 0 and *res set; -ERANGE on overflow; -EINVAL otherwise, *res untouched on failure. */
int _kstrtoull(const char *s, unsigned int base, u64 *res);
int kstrtoull(const char *s, unsigned int base, u64 *res);

void *memset(void *s, int c, size_t n);
/* Correct for any overlap. */
void *memmove(void *dst, const void *src, size_t n);
/* Correct for any overlap too, but a destination overlapping the source from above is reported
 * through boot_warn() first: the caller meant memmove. */
void *memcpy(void *dst, const void *src, size_t n);

/* Provided by the component that owns a console: the decompressor's boot console on the boot path;
 * anything else that links the boot library (the kernel core, host tests) supplies its own. */
void boot_warn(const char *msg);

BOOTLIB_EXTERN_C_END
