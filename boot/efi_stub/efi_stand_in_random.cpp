// FIXME: the boot path's entropy source is not built yet; until it is, the time-stamp counter
// stands in. Linked from its own library so that the real one, once it lands in the decompressor,
// takes its place.
#include "efi_later.h"

extern "C" unsigned long kaslr_get_random_long(const char *)
{
    return (unsigned long)__builtin_ia32_rdtsc();
}
