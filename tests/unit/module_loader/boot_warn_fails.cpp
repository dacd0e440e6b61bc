// The boot library's memcpy warns through boot_warn() about overlapping copies; the loader never
// copies overlapping ranges, so in its tests a warning is a failure.
#include <gtest/gtest.h>

extern "C" void boot_warn(const char *msg) { ADD_FAILURE() << "boot_warn: " << msg; }
