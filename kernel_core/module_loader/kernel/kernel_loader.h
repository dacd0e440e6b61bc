// The kernel core's one module loader, wired to the kernel core's services.
#pragma once
#include "../module_loader.h"

#include <kavon/ktl/span.h>

namespace kavon::modload {

// The loader, ready for use: seam, export table, version magic, built-in certificate and the
// command-line words of the loader (read the first time it is asked for).
module_loader &kernel_module_loader();

// Loads a module file held elsewhere (the RAM disk): the loader gets its own copy.
int load_module_file(ktl::span<const u8> file, const char *args, int flags);

// The stand-in for the user-space helper the kernel core would ask to load a module by alias:
// finds a module file on the RAM disk whose .modinfo carries "alias=<alias>" and loads it.
int request_module(const char *alias);

} // namespace kavon::modload
