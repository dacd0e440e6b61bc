// Symbol binding, relocation and the patch lists of a module being loaded.
#pragma once
#include "load_info.h"

namespace kavon::modload {

// Gives every symbol its final address: imports through resolve_symbol, the module's own
// symbols from their section's place.
int simplify_symbols(module_loader &l, load_info &info, module_entry &m);
// Applies every SHT_RELA section whose target section is loaded.
int apply_relocations(module_loader &l, load_info &info, module_entry &m);
// Checks the patch lists and applies them as this kernel core's policy says.
int module_finalize(module_loader &l, load_info &info, module_entry &m);

} // namespace kavon::modload
