// Error numbers the boot library returns, negated. (Not the C library's macro names: hosted builds
// see <errno.h> too.)
#pragma once

namespace bootlib {
inline constexpr int error_invalid = 22; // EINVAL
inline constexpr int error_range = 34;   // ERANGE
} // namespace bootlib
