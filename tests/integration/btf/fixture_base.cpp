// The base of the type-information fixture (as the kernel core is the modules' base).
#include "fixture_types.h"

namespace fx {
int device_open(device_t *d, int how) { return d->flags + how; }
} // namespace fx
extern "C" int fx_plain(fx::device *d) { return fx::device_open(d, 1); }
