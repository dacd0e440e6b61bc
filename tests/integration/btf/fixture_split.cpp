// A module-like object on fixture_base: its device is the base's, its own struct is new.
#include "fixture_types.h"

struct fx_priv { fx::device *dev; unsigned long frames; };
extern "C" int fx_xmit(fx::device *d, fx_priv *p) { p->dev = d; return d->flags + ++p->frames; }
