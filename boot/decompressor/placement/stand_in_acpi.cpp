// FIXME: the ACPI root-pointer search is not built yet. Until it is, the pointer is reported as
// not found (0), which leaves the kernel core to search for it itself.
#include "later_steps.h"

extern "C" u64 find_rsdp_address() { return 0; }
