// FIXME: address randomisation is not built yet. Until it is, the kernel core goes where
// "nokaslr" puts it: the default output address, the link-time virtual base, and the
// randomisation flag in loadflags stays clear.
#include "later_steps.h"

extern "C" void choose_load_addresses(u64, u64, u64 *, u64, u64 *) {}
