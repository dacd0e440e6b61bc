// SHA-1 (FIPS 180-4), for build identifiers and the unwind-table format hash; nothing secret.
#pragma once
#include <array>
#include <cstdint>
#include <span>

namespace kavon::modtools {
std::array<uint8_t, 20> sha1(std::span<const uint8_t> bytes);
}
