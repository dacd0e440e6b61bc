// FIXME: the legacy path's lookup of the firmware's unaccepted-memory table needs the EFI boot
// information lookup, not built yet. Until it is, no table is found, as on firmware that hands
// over only accepted memory, and nothing is accepted.
#include "coco/unaccepted_memory.h"

extern "C" bool find_unaccepted_memory_table() { return false; }
