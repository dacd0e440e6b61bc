// What names this build: release, compiler and build id. The entropy hash starts from it, so two
// builds draw different placements from the same machine state.
#pragma once
#include <kavon/module/version.h>

#ifndef KAVON_BUILD_ID
#define KAVON_BUILD_ID "unknown"
#endif

inline constexpr char build_identity_string[] =
    "Kavon " KAVON_KERNEL_RELEASE " (gcc " __VERSION__ ") build " KAVON_BUILD_ID;
