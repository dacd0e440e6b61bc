// Records what the boot library (memcpy's overlap guard) sends to boot_warn, for host tests that
// do not link a real console.
#pragma once
#include <string>
#include <vector>

namespace boot_warn_fake {
// Messages received since the last clear(), in order.
const std::vector<std::string> &messages();
void clear();
} // namespace boot_warn_fake
