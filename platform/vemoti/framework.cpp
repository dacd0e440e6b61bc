// The framework core: the list of drivers, the framework devices and their attach/detach life
// cycle, subdevice allocation and I/O port reservation for drivers. One lock guards the driver
// list and every device's state; drivers' attach and detach run with it held.
#include "framework.h"

#include <kavon/module/module.h>
#include <kavon/kernel/module_helpers.h>
#include <kavon/kernel/services.h>

namespace vemoti {
// Not an anonymous namespace: the module build wants every function entered through a
// branch-target marker, and the compiler leaves that out of local functions only called directly.
namespace core {

struct device_slot {
    vemoti_device dev;
    vemoti_subdevice subdevices[MAX_SUBDEVICES];
};

// Guards driver_list and every device_slot.
mutex framework_lock;
vemoti_driver *driver_list; // guarded by framework_lock
device_slot slots[NUM_DEVICES]; // guarded by framework_lock

struct lock_guard {
    lock_guard() { mutex_lock(&framework_lock); }
    ~lock_guard() { mutex_unlock(&framework_lock); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

// Plain byte loops: the kernel core exports no memset or memcpy, and the module build keeps the
// compiler from turning these loops back into calls.
void zero_bytes(void *p, size_t n)
{
    auto *b = static_cast<u8 *>(p);
    for (size_t i = 0; i < n; i++)
        b[i] = 0;
}

void copy_bytes(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<u8 *>(dst);
    const auto *s = static_cast<const u8 *>(src);
    for (size_t i = 0; i < n; i++)
        d[i] = s[i];
}

device_slot *slot_of(vemoti_device *dev)
{
    for (device_slot &s : slots)
        if (&s.dev == dev)
            return &s;
    return nullptr;
}

bool names_equal(const char *a, const char *b, size_t limit)
{
    for (size_t i = 0; i < limit; i++) {
        if (a[i] != b[i])
            return false;
        if (a[i] == '\0')
            return true;
    }
    return true;
}

// The board name a driver knows the configured name by (its own or one of its board table),
// and the board record; false when it doesn't know it.
bool driver_knows(const vemoti_driver *drv, const char *name, const char **board_name,
                  const void **board_ptr)
{
    if (drv->num_names == 0 || !drv->board_name) {
        if (!names_equal(drv->driver_name, name, VEMOTI_NAMELEN))
            return false;
        *board_name = drv->driver_name;
        *board_ptr = nullptr;
        return true;
    }
    const char *record = reinterpret_cast<const char *>(drv->board_name);
    for (unsigned i = 0; i < drv->num_names; i++, record += drv->offset) {
        const char *candidate = *reinterpret_cast<const char *const *>(record);
        if (candidate && names_equal(candidate, name, VEMOTI_NAMELEN)) {
            *board_name = candidate;
            *board_ptr = record;
            return true;
        }
    }
    return false;
}

// The driver's module stays loaded while a device uses its code.
bool hold_driver_module(const vemoti_driver *drv)
{
#if KAVON_VEMOTI_HOLDS_MODULES
    return try_module_get(drv->module);
#else
    // A kernel core without module references: the module is not held, and its unload still
    // detaches its devices (vemoti_driver_unregister) first.
    return true;
#endif
}

void release_driver_module(const vemoti_driver *drv)
{
#if KAVON_VEMOTI_HOLDS_MODULES
    module_put(drv->module);
#endif
}

void free_subdevices_locked(vemoti_device *dev)
{
    device_slot *slot = slot_of(dev);
    zero_bytes(slot->subdevices, sizeof slot->subdevices);
    dev->subdevices = nullptr;
    dev->n_subdevices = 0;
}

// The driver's detach, then everything the attach gave the device goes.
void detach_locked(vemoti_device *dev)
{
    const vemoti_driver *drv = dev->driver;
    if (drv && drv->detach)
        drv->detach(dev);
    free_subdevices_locked(dev);
    dev->attached = false;
    dev->driver = nullptr;
    dev->board_name = nullptr;
    dev->board_ptr = nullptr;
    if (drv)
        release_driver_module(drv);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }

int parse_int(const char *p, size_t len, int &out)
{
    bool negative = false;
    size_t i = 0;
    if (i < len && (p[i] == '-' || p[i] == '+'))
        negative = p[i++] == '-';
    unsigned base = 10;
    if (i + 1 < len && p[i] == '0' && (p[i + 1] == 'x' || p[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (i + 1 < len && p[i] == '0') {
        base = 8;
        i += 1;
    }
    if (i >= len)
        return -kavon::err::inval;
    u64 value = 0;
    for (; i < len; i++) {
        unsigned digit;
        char c = p[i];
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return -kavon::err::inval;
        if (digit >= base)
            return -kavon::err::inval;
        value = value * base + digit;
        if (value > u64(__INT_MAX__) + 1)
            return -kavon::err::inval;
    }
    if (!negative && value > u64(__INT_MAX__))
        return -kavon::err::inval;
    out = negative ? int(-s64(value)) : int(value);
    return 0;
}

} // namespace core

using namespace core;

void framework_init()
{
    mutex_init(&framework_lock);
    driver_list = nullptr;
    for (int i = 0; i < NUM_DEVICES; i++) {
        zero_bytes(&slots[i], sizeof slots[i]);
        slots[i].dev.minor = i;
    }
}

vemoti_device *device_at(int minor)
{
    return minor >= 0 && minor < NUM_DEVICES ? &slots[minor].dev : nullptr;
}

int parse_devconfig(const char *text, size_t len, vemoti_devconfig &out)
{
    zero_bytes(&out, sizeof out);
    int word = 0;
    size_t i = 0;
    for (;;) {
        while (i < len && text[i] != '\0' && is_space(text[i]))
            i++;
        if (i >= len || text[i] == '\0')
            break;
        size_t start = i;
        while (i < len && text[i] != '\0' && !is_space(text[i]))
            i++;
        size_t n = i - start;
        if (word == 0) {
            if (n >= VEMOTI_NAMELEN)
                return -kavon::err::inval;
            copy_bytes(out.board_name, text + start, n);
        } else {
            if (word > VEMOTI_NDEVCONFOPTS)
                return -kavon::err::inval;
            int r = parse_int(text + start, n, out.options[word - 1]);
            if (r)
                return r;
        }
        word++;
    }
    return word == 0 ? -kavon::err::inval : 0;
}

int device_config(vemoti_device *dev, const vemoti_devconfig &it)
{
    lock_guard guard;
    if (dev->attached)
        return -kavon::err::busy;

    vemoti_driver *drv = driver_list;
    const char *board_name = nullptr;
    const void *board_ptr = nullptr;
    for (; drv; drv = drv->next)
        if (driver_knows(drv, it.board_name, &board_name, &board_ptr))
            break;
    if (!drv || !drv->attach)
        return -kavon::err::nodev;
    if (!hold_driver_module(drv))
        return -kavon::err::nodev;

    free_subdevices_locked(dev);
    dev->driver = drv;
    dev->board_name = board_name;
    dev->board_ptr = board_ptr;
    // The driver may write its copy; the caller's stays as given.
    vemoti_devconfig copy;
    copy_bytes(&copy, &it, sizeof copy);
    int ret = drv->attach(dev, &copy);
    if (ret < 0) {
        detach_locked(dev);
        return ret;
    }
    dev->attached = true;
    return 0;
}

int device_detach(vemoti_device *dev)
{
    lock_guard guard;
    if (!dev->attached)
        return -kavon::err::inval;
    detach_locked(dev);
    return 0;
}

int show_config(vemoti_device *dev, char *buf)
{
    lock_guard guard;
    return sprintf(buf, "%s\n", dev->attached ? dev->board_name : "(none)");
}

int show_subdevices(vemoti_device *dev, char *buf)
{
    lock_guard guard;
    int n = 0;
    // At most 32 lines of at most 32 characters: well inside the page.
    for (int i = 0; dev->attached && i < dev->n_subdevices; i++) {
        const vemoti_subdevice &s = dev->subdevices[i];
        n += sprintf(buf + n, "%d %s %d\n", i, subdevice_type_name(s.type), s.n_chan);
    }
    return n;
}

const char *subdevice_type_name(int type)
{
    switch (type) {
    case VEMOTI_SUBD_UNUSED: return "unused";
    case VEMOTI_SUBD_AI: return "ai";
    case VEMOTI_SUBD_AO: return "ao";
    case VEMOTI_SUBD_DI: return "di";
    case VEMOTI_SUBD_DO: return "do";
    case VEMOTI_SUBD_DIO: return "dio";
    default: return "other";
    }
}

} // namespace vemoti

using namespace vemoti;

extern "C" {

int vemoti_driver_register(vemoti_driver *driver)
{
    lock_guard guard;
    for (vemoti_driver *d = driver_list; d; d = d->next)
        if (d == driver || names_equal(d->driver_name, driver->driver_name, VEMOTI_NAMELEN))
            return -kavon::err::exist;
    driver->next = driver_list;
    driver_list = driver;
    return 0;
}
EXPORT_SYMBOL(vemoti_driver_register);

void vemoti_driver_unregister(vemoti_driver *driver)
{
    lock_guard guard;
    // No device keeps using a driver that is going away.
    for (device_slot &s : slots)
        if (s.dev.driver == driver)
            detach_locked(&s.dev);
    for (vemoti_driver **link = &driver_list; *link; link = &(*link)->next) {
        if (*link == driver) {
            *link = driver->next;
            driver->next = nullptr;
            break;
        }
    }
}
EXPORT_SYMBOL(vemoti_driver_unregister);

// Called by a driver's attach, with the framework lock held by device_config.
int vemoti_alloc_subdevices(vemoti_device *dev, int num_subdevices)
{
    device_slot *slot = slot_of(dev);
    if (!slot || num_subdevices < 1)
        return -kavon::err::inval;
    if (num_subdevices > MAX_SUBDEVICES)
        return -kavon::err::nomem;
    free_subdevices_locked(dev);
    for (int i = 0; i < num_subdevices; i++) {
        slot->subdevices[i].device = dev;
        slot->subdevices[i].index = i;
    }
    dev->subdevices = slot->subdevices;
    dev->n_subdevices = num_subdevices;
    return 0;
}
EXPORT_SYMBOL(vemoti_alloc_subdevices);

int __vemoti_request_region(vemoti_device *dev, unsigned long start, unsigned long len)
{
    // A range that wraps past the top of the address space is no range at all.
    if (!start || !len || start + (len - 1) < start) {
        _dev_warn(dev->class_dev, "%s: invalid base address 0x%lx\n", dev->board_name, start);
        return -kavon::err::inval;
    }
    if (!__request_region(&ioport_resource, start, len, dev->board_name, 0)) {
        _dev_warn(dev->class_dev, "%s: I/O port conflict (0x%lx,%lu)\n", dev->board_name, start, len);
        return -kavon::err::io;
    }
    return 0;
}
EXPORT_SYMBOL(__vemoti_request_region);

} // extern "C"
