/*
 * Keeps copies of the messages in one function-local static list, built on first use, so even
 * early warnings find it ready.
 */
#include "bootlib/boot_warn_fake.h"

#include <kavon/bootlib/string.h>

namespace {
std::vector<std::string> &store()
{
    static std::vector<std::string> received;
    return received;
}
} // namespace

const std::vector<std::string> &boot_warn_fake::messages() { return store(); }
void boot_warn_fake::clear() { store().clear(); }

extern "C" void boot_warn(const char *msg) { store().emplace_back(msg); }
