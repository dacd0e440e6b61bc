// String, memory and formatting routines the kernel core uses: the boot library's, in the image
// and (renamed apart from the C library's) in host tests of the logic files.
#pragma once
#include <kavon/ktl/types.h>
#include <stdarg.h>

#include <kavon/bootlib/printf.h>
#include <kavon/bootlib/string.h>
