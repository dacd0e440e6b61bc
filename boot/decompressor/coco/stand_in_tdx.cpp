// FIXME: TDX guest detection is not built yet. Until it is, the port operations stay the
// processor's own, as on a machine that is not a TDX guest.
#include "later_steps.h"

extern "C" void detect_tdx_guest() {}
