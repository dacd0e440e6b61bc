/* The C library's <string.h> as the freestanding builds of zstd and BearSSL see it: the boot
 * library's routines. BearSSL uses memcmp for equality only, which is all the boot library's memcmp
 * promises. */
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *dst, const void *src, size_t len);
void *memmove(void *dst, const void *src, size_t len);
void *memset(void *dst, int c, size_t len);
int memcmp(const void *a, const void *b, size_t len);
#ifdef __cplusplus
}
#endif
