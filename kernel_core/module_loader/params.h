// Module parameter handling inside the loader.
#pragma once
#include "module_loader.h"

namespace kavon::modload {

// Applies a load's parameter string (modified in place) to the module's parameter records:
// 0, or the error of a parameter's set operation.
int parse_module_args(module_loader &l, module_entry &mod, char *args);
// A boolean option value; a missing value means on.
bool parse_bool_value(const char *value, bool *out);

} // namespace kavon::modload
