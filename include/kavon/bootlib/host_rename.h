/* Host builds only: keeps the boot library's C-library names apart from the C library's.
 *
 * The boot library defines memcpy, memmove, memset, memcmp, bcmp, strcmp, strncmp, strlen, strnlen,
 * strstr, strchr, vsnprintf and snprintf under their own names with extern "C" linkage, as the
 * compiler, zstd and the boot code expect. In a hosted test binary those names belong to the C
 * library (and to the sanitizers' interceptors), so the hosted twin, boot_lib_host, and everything
 * that links it are compiled with this header forced in first (-include). It reads the C library's
 * declarations under their real names, then renames every later use of the clashing names to
 * bootlib_<name>. Code written once for both builds keeps calling memcpy() or vsnprintf() and reaches
 * the boot library in both. A host test that calls memcpy(), std::memcpy() or snprintf() gets the
 * boot library's routine too (write reference models without them); only code parsed before the
 * rename (the C and C++ library headers included here, precompiled libraries) uses the C
 * library's. Symbols in the host archive: bootlib_memcpy, ..., bootlib_snprintf.
 *
 * Names that the C library does not have (kstrtoull, cmdline_find_option, _ctype, next_arg, ...)
 * are not renamed. */
#pragma once

#if defined(KAVON_HOSTED) && !defined(KAVON_FREESTANDING)
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#ifdef __cplusplus
// <string> names std::vsnprintf and friends qualified (std::to_string): read it before the rename.
#include <cstdio>
#include <cstring>
#include <string>
#endif

#define memcmp bootlib_memcmp
#define bcmp bootlib_bcmp
#define strcmp bootlib_strcmp
#define strncmp bootlib_strncmp
#define strnlen bootlib_strnlen
#define strlen bootlib_strlen
#define strstr bootlib_strstr
#define strchr bootlib_strchr
#define memset bootlib_memset
#define memmove bootlib_memmove
#define memcpy bootlib_memcpy
#define vsnprintf bootlib_vsnprintf
#define snprintf bootlib_snprintf

// Declared at once, so that header code parsed from here on (gtest's own inline helpers among it)
// finds the renamed routines.
#include <kavon/bootlib/printf.h>
#include <kavon/bootlib/string.h>

#ifdef __cplusplus
// std::memcpy and friends, written after this point, are renamed as well: let them resolve.
namespace std {
using ::bootlib_bcmp;
using ::bootlib_memcmp;
using ::bootlib_memcpy;
using ::bootlib_memmove;
using ::bootlib_memset;
using ::bootlib_snprintf;
using ::bootlib_strchr;
using ::bootlib_strcmp;
using ::bootlib_strlen;
using ::bootlib_strncmp;
using ::bootlib_strnlen;
using ::bootlib_strstr;
using ::bootlib_vsnprintf;
} // namespace std
#endif
#endif
