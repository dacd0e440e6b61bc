/* BearSSL's view of <string.h> in the freestanding build: the same as zstd's. */
#pragma once
#include "../zstd_shim/string.h"
