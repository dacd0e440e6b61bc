/* zstd's view of <string.h> in the freestanding build: the boot library's routines. */
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *dst, const void *src, size_t len);
void *memmove(void *dst, const void *src, size_t len);
void *memset(void *dst, int c, size_t len);
#ifdef __cplusplus
}
#endif
