/* zstd's view of <assert.h> in the freestanding build: run-time asserts are compiled out. */
#pragma once
#define assert(c) ((void)0)
#ifndef __cplusplus
#define static_assert _Static_assert
#endif
