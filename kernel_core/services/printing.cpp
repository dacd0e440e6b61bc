// Messages of network devices ("<kind or driver> <name>: text", with the registration state
// when the device is not registered), the debug-message service, and the text exports whose
// names are the C library's.
#include "services/kernel_services.h"
#include "services/text.h"

#include "lib/klib.h"
#include "log/printk.h"

namespace {
void netdev_vprintk(const char *level, const net_device *dev, const char *fmt, va_list ap)
{
    char msg[512];
    vsnprintf_line(msg, sizeof(msg), fmt, ap);
    // The level marker must open the format itself.
    char line_fmt[20];
    snprintf(line_fmt, sizeof(line_fmt), "%s%%s %%s%%s: %%s", level);
    if (!dev) {
        _printk(line_fmt, "(NULL", "net_device)", "", msg);
        return;
    }
    // Drivers without a kind of their own are named by their Ethernet role.
    const char *driver = dev->rtnl_link_ops ? dev->rtnl_link_ops->kind : "eth";
    const bool named = dev->name[0] && !strchr(dev->name, '%');
    _printk(line_fmt, driver, named ? dev->name : "(unnamed net_device)", netdev_reg_state_text(dev), msg);
}
} // namespace

extern "C" void netdev_err(const net_device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    netdev_vprintk(KERN_ERR, dev, fmt, ap);
    va_end(ap);
}

extern "C" void netdev_warn(const net_device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    netdev_vprintk(KERN_WARNING, dev, fmt, ap);
    va_end(ap);
}

extern "C" void netdev_notice(const net_device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    netdev_vprintk(KERN_NOTICE, dev, fmt, ap);
    va_end(ap);
}

// Reached only through a site whose branch was switched on.
extern "C" void __dynamic_netdev_dbg(_ddebug *, const net_device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    netdev_vprintk(KERN_DEBUG, dev, fmt, ap);
    va_end(ap);
}

extern "C" int sprintf(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = kernel_vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

extern "C" int sscanf(const char *text, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = kernel_vsscanf(text, fmt, ap);
    va_end(ap);
    return n;
}

extern "C" ssize_t sized_strscpy(char *dest, const char *src, size_t size)
{
    return kernel_strscpy(dest, src, size);
}
