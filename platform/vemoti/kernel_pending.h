// Kernel core services the framework needs beyond those the shipped modules import: holding a
// driver's module while a device uses it. FIXME: declared here until the kernel core exports and
// declares them; the framework holds driver modules once it does (KAVON_VEMOTI_HOLDS_MODULES).
#pragma once
#include <kavon/module/records.h>

extern "C" {
bool try_module_get(module *mod);
void module_put(module *mod);
}
