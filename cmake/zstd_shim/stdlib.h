/* zstd's view of <stdlib.h> in the freestanding build. The decoder only ever runs on a static
 * context in caller-supplied memory, so its allocator hooks must never be reached: they fail. */
#pragma once
#include <stddef.h>
static inline void *malloc(size_t size) { (void)size; return (void *)0; }
static inline void *calloc(size_t n, size_t size) { (void)n; (void)size; return (void *)0; }
static inline void free(void *p) { (void)p; }
