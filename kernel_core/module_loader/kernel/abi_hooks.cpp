// Weak fallbacks of the two failure and debug hooks modules import (see abi.S); the kernel
// core's services define them strongly.
#include "log/printk.h"

#include <kavon/ktl/types.h>
#include <stdarg.h>

extern "C" {

[[gnu::weak]] void __dynamic_netdev_dbg(void *, const void *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintk(fmt, ap);
    va_end(ap);
}

[[gnu::weak, noreturn]] void __fortify_panic(u8 reason, size_t avail, size_t size)
{
    panic("fortify: bounds check failed (reason %u, %lu of %lu bytes)\n", reason, (unsigned long)avail,
          (unsigned long)size);
}

} // extern "C"
