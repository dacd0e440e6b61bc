/* Linkage of the boot library's routines: C names, callable from assembly, zstd and C++ alike. */
#pragma once

#ifdef __cplusplus
#define BOOTLIB_EXTERN_C_BEGIN extern "C" {
#define BOOTLIB_EXTERN_C_END }
#else
#define BOOTLIB_EXTERN_C_BEGIN
#define BOOTLIB_EXTERN_C_END
#endif
