// Kernel core services the framework needs beyond those the shipped modules import: reserving
// I/O ports under the kernel core's port tree, and holding a driver's module while a device uses
// it. FIXME: declared here until the kernel core's services header declares them. The framework
// module is built once the kernel core exports __request_region; it holds driver modules once the
// kernel core exports module references (KAVON_VEMOTI_HOLDS_MODULES).
#pragma once
#include <kavon/kernel/base.h>
#include <kavon/module/records.h>

extern "C" {
resource *__request_region(resource *parent, resource_size_t start, resource_size_t n,
                           const char *name, int flags);
bool try_module_get(module *mod);
void module_put(module *mod);
}
