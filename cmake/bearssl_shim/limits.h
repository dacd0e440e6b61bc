/* BearSSL's view of <limits.h> in the freestanding build: the compiler's predefined limits. */
#pragma once
#include "../zstd_shim/limits.h"
