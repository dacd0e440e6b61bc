// FIXME: memory acceptance is not built yet. Until it is, no unaccepted-memory table is found,
// as on firmware that hands over only accepted memory, and nothing is accepted.
#include "later_steps.h"

extern "C" bool find_unaccepted_memory_table() { return false; }
extern "C" void unaccepted_range_accept(u64, u64) {}
