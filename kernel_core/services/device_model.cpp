// The device model modules use: classes, devices created in them with the class's attribute
// groups, their removal (which waits for attribute calls in progress), and attribute reads and
// writes for the boot script, which acts as a user of the attribute files would.
#include "services/kernel_services.h"

#include "lib/klib.h"
#include "log/printk.h"
#include "mm/kmalloc.h"
#include "sched/wait.h"

namespace {
constexpr size_t PAGE_BYTES = 4096;
constexpr size_t DEVICE_NAME_LEN = 64;
constexpr int ENODEV_ERRNO = 19;
constexpr int EACCES_ERRNO = 13;
constexpr int EFBIG_ERRNO = 27;
constexpr int ENOENT_ERRNO = 2;
constexpr int EEXIST_ERRNO = 17;

// class_ comes first so that class_of can cast the pointer a module holds back to this record.
// That works only for classes made by class_create.
struct class_core {
    class_ cls;           // what modules see; first
    list_node all;        // the class list
    list_node devices;    // device_core::node
};

// One allocation holds the device and its bookkeeping. remove_device frees it whole but leaves
// driver_data to whoever supplied it.
struct device_core {
    device dev;           // what modules see; first (its address is also its kobject's)
    char name[DEVICE_NAME_LEN];
    dev_t devt;
    class_core *cls;
    device *parent;
    // Kept as a pointer, not copied, so the group tables must outlive the device.
    const attribute_group *const *groups; // the class's groups when the device was made
    list_node node;
    int active;           // attribute calls in progress
    bool dying;           // being removed: no new attribute calls
};

// Guards the class list, every class's device list, and each device's active and dying.
constinit mutex model_lock = {RT_MUTEX_BASE_INITIALIZER(model_lock.rtmutex)};
// next stays null until the first class_create sets the head up; device_model_list takes that as
// "no classes".
constinit list_node class_list;
// One queue serves all devices: a finished attribute call wakes it, and each waiting remover
// checks the active count of its own device again.
constinit wait_queue_head attr_done;

class_core *class_of(const class_ *c) { return reinterpret_cast<class_core *>(const_cast<class_ *>(c)); }
device_core *core_of_dev(const device *d) { return reinterpret_cast<device_core *>(const_cast<device *>(d)); }
// The cast needs the kobject at the very start of device.
kobject *kobj_of(device_core *d) { return reinterpret_cast<kobject *>(&d->dev); }

// The caller holds model_lock. The search covers all classes, so a name has to be unique across
// the whole model, not just within a class. Dying devices are passed over, which lets their name
// be used again before the removal is complete.
device_core *find_device_locked(const char *name)
{
    for (list_node *c = class_list.next; c != &class_list; c = c->next) {
        class_core *cls = container_of(c, class_core, all);
        for (list_node *n = cls->devices.next; n != &cls->devices; n = n->next) {
            device_core *d = container_of(n, device_core, node);
            if (!d->dying && strcmp(d->name, name) == 0)
                return d;
        }
    }
    return nullptr;
}

// At most one of text and bin is set; both null means no match. mode is the effective one, after
// the group's visibility callback.
struct found_attr {
    device_attribute *text = nullptr;
    bin_attribute *bin = nullptr;
    umode_t mode = 0;
};

// "name" or "group/name".
bool attr_matches(const attribute_group *g, const attribute *a, const char *want)
{
    if (!g->name)
        return strcmp(a->name, want) == 0;
    // For group "stats" and attribute "rx", "stats/rx" matches: gl is 5, want[5] is the slash and
    // want + 6 is "rx". A bare "rx" does not match in a named group.
    size_t gl = strlen(g->name);
    return strncmp(want, g->name, gl) == 0 && want[gl] == '/' && strcmp(want + gl + 1, a->name) == 0;
}

// Runs without model_lock and relies on the count taken by attr_call_begin to keep d alive. The
// first match wins, and a group's text attributes come before its binary ones, so a binary
// attribute with the same name is not reached.
found_attr find_attr(device_core *d, const char *want)
{
    found_attr f;
    if (!d->groups)
        return f;
    for (const attribute_group *const *gp = d->groups; *gp; gp++) {
        const attribute_group *g = *gp;
        for (int i = 0; g->attrs && g->attrs[i]; i++) {
            attribute *a = g->attrs[i];
            umode_t mode = a->mode;
            // The callback's answer replaces the declared mode, and 0 hides the attribute as if it
            // did not exist.
            if (g->is_visible)
                mode = g->is_visible(kobj_of(d), a, i);
            if (mode && attr_matches(g, a, want)) {
                f.text = reinterpret_cast<device_attribute *>(a); // attr is its first member
                f.mode = mode;
                return f;
            }
        }
        for (int i = 0; g->bin_attrs && g->bin_attrs[i]; i++) {
            bin_attribute *b = g->bin_attrs[i];
            umode_t mode = b->attr.mode;
            if (g->is_bin_visible)
                mode = g->is_bin_visible(kobj_of(d), b, i);
            if (mode && attr_matches(g, &b->attr, want)) {
                f.bin = b;
                f.mode = mode;
                return f;
            }
        }
    }
    return f;
}

// Holds the device for one attribute call: unregistration waits until it is released.
device_core *attr_call_begin(const char *name)
{
    // Lookup and count share one locked section; otherwise remove_device could free the device
    // between them. A null result counted nothing, so attr_call_end must not follow it.
    mutex_guard guard(model_lock);
    device_core *d = find_device_locked(name);
    if (d)
        d->active++;
    return d;
}

void attr_call_end(device_core *d)
{
    {
        // Once this block ends d may be freed, as a remover waits only for active to reach 0 and
        // then for the lock. The wake-up therefore uses nothing but the global queue.
        mutex_guard guard(model_lock);
        d->active--;
    }
    wake_up(&attr_done);
}

// The order matters: dying is set first so that active can only fall, the wait runs without
// model_lock because attr_call_end needs it, and only then is the record unlinked and freed. An
// attribute callback must not remove its own device, as it would wait for the very call it is part
// of.
void remove_device(device_core *d)
{
    {
        mutex_guard guard(model_lock);
        // Another caller is already removing it; this one returns without waiting for that to
        // finish.
        if (d->dying)
            return;
        d->dying = true;
    }
    wait_event(attr_done, [d] { return d->active == 0; });
    {
        mutex_guard guard(model_lock);
        d->node.unlink();
    }
    kfree(d);
}

void dev_vprintk(const char *level, const device *dev, const char *fmt, va_list ap)
{
    char msg[512];
    vsnprintf_line(msg, sizeof(msg), fmt, ap);
    // The level marker must open the format itself.
    char line_fmt[16];
    // The pattern after the level takes 9 characters and a NUL, which leaves 6 of the 16 bytes for
    // the level. The message is passed as an argument, so a percent sign in it is not read as a
    // format.
    snprintf(line_fmt, sizeof(line_fmt), "%s%%s %%s: %%s", level);
    if (!dev) {
        // With the format's own space and colon the two halves read "(NULL device *): ".
        _printk(line_fmt, "(NULL", "device *)", msg);
        return;
    }
    const device_core *d = core_of_dev(dev);
    _printk(line_fmt, d->cls ? d->cls->cls.name : "", d->name, msg);
}
} // namespace

extern "C" class_ *class_create(const char *name)
{
    if (!name)
        return ERR_PTR<class_>(-22);
    mutex_guard guard(model_lock);
    if (!class_list.next)
        class_list.init();
    for (list_node *c = class_list.next; c != &class_list; c = c->next)
        if (strcmp(container_of(c, class_core, all)->cls.name, name) == 0)
            return ERR_PTR<class_>(-EEXIST_ERRNO);
    auto *c = static_cast<class_core *>(kzalloc(sizeof(class_core)));
    if (!c)
        return ERR_PTR<class_>(-12);
    // Only the pointer is stored, so the string must live as long as the class.
    c->cls.name = name;
    c->devices.init();
    class_list.push_back(&c->all);
    return &c->cls;
}

extern "C" void class_destroy(const class_ *cls)
{
    if (!cls || IS_ERR(cls))
        return;
    class_core *c = class_of(cls);
    // Takes the head of the list afresh each round, because remove_device needs model_lock itself
    // and the list can change while the lock is free.
    for (;;) {
        device_core *d = nullptr;
        {
            mutex_guard guard(model_lock);
            if (!c->devices.empty())
                d = container_of(c->devices.next, device_core, node);
        }
        if (!d)
            break;
        pr_warn("class %s: device %s still present at class_destroy\n", cls->name, d->name);
        remove_device(d);
    }
    {
        mutex_guard guard(model_lock);
        c->all.unlink();
    }
    kfree(c);
}

extern "C" device *device_create(const class_ *cls, device *parent, dev_t devt, void *drvdata,
                                 const char *fmt, ...)
{
    if (!cls || IS_ERR(cls))
        return ERR_PTR<device>(-22);
    auto *d = static_cast<device_core *>(kzalloc(sizeof(device_core)));
    if (!d)
        return ERR_PTR<device>(-12);
    va_list ap;
    va_start(ap, fmt);
    // Cut to 63 characters, and the duplicate check below compares the cut name.
    vsnprintf(d->name, sizeof(d->name), fmt, ap);
    va_end(ap);
    d->dev.driver_data = drvdata;
    d->devt = devt;
    d->parent = parent;
    d->cls = class_of(cls);
    // Fixed here: a later change of dev_groups affects only devices created after it.
    d->groups = cls->dev_groups;
    // Held from the duplicate check to the insertion, so two callers cannot both add the same
    // name. The record is filled in before this, since others can find it as soon as it is linked.
    mutex_guard guard(model_lock);
    if (find_device_locked(d->name)) {
        kfree(d);
        return ERR_PTR<device>(-EEXIST_ERRNO);
    }
    d->cls->devices.push_back(&d->node);
    return &d->dev;
}

extern "C" void device_unregister(device *dev)
{
    // Null and error pointers are ignored, so the result of a failed device_create may be passed
    // in.
    if (dev && !IS_ERR(dev))
        remove_device(core_of_dev(dev));
}

extern "C" void device_destroy(const class_ *cls, dev_t devt)
{
    if (!cls || IS_ERR(cls))
        return;
    device_core *found = nullptr;
    {
        mutex_guard guard(model_lock);
        class_core *c = class_of(cls);
        // Stops at the first match that is not dying; further devices with the same devt stay.
        for (list_node *n = c->devices.next; n != &c->devices; n = n->next) {
            device_core *d = container_of(n, device_core, node);
            if (!d->dying && d->devt == devt) {
                found = d;
                break;
            }
        }
    }
    // Called after the lock is released, because remove_device takes it itself.
    if (found)
        remove_device(found);
}

const char *dev_name(const device *dev) { return core_of_dev(dev)->name; }

extern "C" void _dev_err(const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dev_vprintk(KERN_ERR, dev, fmt, ap);
    va_end(ap);
}

extern "C" void _dev_warn(const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dev_vprintk(KERN_WARNING, dev, fmt, ap);
    va_end(ap);
}

extern "C" void _dev_info(const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dev_vprintk(KERN_INFO, dev, fmt, ap);
    va_end(ap);
}

// Returns a byte count or a negative error number; text gets no terminating NUL. The attribute's
// callbacks run without model_lock, with only the active count holding the device. Any one read
// bit in the mode is enough, whether for owner, group or others.
int device_attr_read(const char *device_name, const char *attr, bool binary, loff_t off, char *buf,
                     size_t count)
{
    device_core *d = attr_call_begin(device_name);
    if (!d)
        return -ENODEV_ERRNO;
    int result;
    found_attr f = find_attr(d, attr);
    if (off < 0) {
        result = -22;
    } else if (binary ? !f.bin : !f.text) {
        result = -ENOENT_ERRNO;
    } else if (!(f.mode & 0444)) {
        result = -EACCES_ERRNO;
    } else if (f.bin) {
        // A size of 0 means no declared end, so both bounds below are skipped.
        size_t size = f.bin->size;
        if (!f.bin->read)
            result = -5;
        else if (size && u64(off) >= size)
            result = 0;
        else {
            // With size 256, off 250 and count 16, only 6 bytes are asked for.
            if (size && off + count > size)
                count = size - size_t(off);
            if (count > PAGE_BYTES)
                count = PAGE_BYTES;
            result = int(f.bin->read(nullptr, kobj_of(d), f.bin, buf, off, count));
        }
    } else if (!f.text->show) {
        result = -5;
    } else {
        char *page = static_cast<char *>(kzalloc(PAGE_BYTES));
        if (!page) {
            result = -12;
        } else {
            // show is told no length and has to stay within the page. A larger return value is
            // clipped so that the copy below does not read past it.
            long n = f.text->show(&d->dev, f.text, page);
            if (n < 0) {
                result = int(n);
            } else {
                if (size_t(n) > PAGE_BYTES)
                    n = PAGE_BYTES;
                if (off >= n) {
                    result = 0;
                } else {
                    // If show gave 10 bytes, off 4 and count 64 copy 6; an offset of 10 or more
                    // has already given 0.
                    size_t m = size_t(n - off) < count ? size_t(n - off) : count;
                    memcpy(buf, page + off, m);
                    result = int(m);
                }
            }
            kfree(page);
        }
    }
    attr_call_end(d);
    return result;
}

int device_attr_write(const char *device_name, const char *attr, bool binary, loff_t off,
                      const char *buf, size_t count)
{
    device_core *d = attr_call_begin(device_name);
    if (!d)
        return -ENODEV_ERRNO;
    int result;
    found_attr f = find_attr(d, attr);
    // Longer data is refused, not cut: with at most 4095 bytes the zeroed page keeps a NUL at its
    // end.
    if (off < 0 || count > PAGE_BYTES - 1) {
        result = -22;
    } else if (binary ? !f.bin : !f.text) {
        result = -ENOENT_ERRNO;
    } else if (!(f.mode & 0222)) {
        result = -EACCES_ERRNO;
    } else if (f.bin) {
        size_t size = f.bin->size;
        if (!f.bin->write)
            result = -5;
        else if (size && u64(off) >= size)
            result = -EFBIG_ERRNO;
        else {
            // Data past the attribute's end is dropped without an error; the caller can tell only
            // from the count the callback returns.
            if (size && off + count > size)
                count = size - size_t(off);
            // The callback gets a copy it may change but not keep, as the page is freed right
            // after the call.
            char *page = static_cast<char *>(kzalloc(PAGE_BYTES));
            if (!page) {
                result = -12;
            } else {
                memcpy(page, buf, count);
                result = int(f.bin->write(nullptr, kobj_of(d), f.bin, page, off, count));
                kfree(page);
            }
        }
    } else if (!f.text->store) {
        result = -5;
    } else if (off != 0) {
        result = -22; // text attributes take a whole write
    } else {
        // The store sees a NUL-terminated copy, as the attribute files hand it over.
        char *page = static_cast<char *>(kzalloc(PAGE_BYTES));
        if (!page) {
            result = -12;
        } else {
            memcpy(page, buf, count);
            result = int(f.text->store(&d->dev, f.text, page, count));
            kfree(page);
        }
    }
    attr_call_end(d);
    return result;
}

// Calls line with model_lock held, so the callback must not call back into functions here that
// take it. It also has to use the text before returning, because the buffer is filled again for
// the next line.
void device_model_list(void (*line)(void *ctx, const char *text), void *ctx)
{
    mutex_guard guard(model_lock);
    if (!class_list.next)
        return;
    char text[512];
    for (list_node *c = class_list.next; c != &class_list; c = c->next) {
        class_core *cls = container_of(c, class_core, all);
        snprintf(text, sizeof(text), "class %s", cls->cls.name);
        line(ctx, text);
        for (list_node *n = cls->devices.next; n != &cls->devices; n = n->next) {
            device_core *d = container_of(n, device_core, node);
            int len = snprintf(text, sizeof(text), "device %s/%s devt %u:", cls->cls.name, d->name, d->devt);
            for (const attribute_group *const *gp = d->groups; gp && *gp; gp++) {
                const attribute_group *g = *gp;
                // snprintf returns the length it wanted, so len can pass 512 when a line is cut;
                // the test then ends the loop before the remaining size wraps. The modes shown are
                // the declared ones, as is_visible is not asked.
                for (int i = 0; g->attrs && g->attrs[i] && len < int(sizeof(text)); i++)
                    len += snprintf(text + len, sizeof(text) - size_t(len), " %s%s%s(%03o)",
                                    g->name ? g->name : "", g->name ? "/" : "", g->attrs[i]->name,
                                    g->attrs[i]->mode);
                for (int i = 0; g->bin_attrs && g->bin_attrs[i] && len < int(sizeof(text)); i++)
                    len += snprintf(text + len, sizeof(text) - size_t(len), " %s%s%s(bin %03o, %lu)",
                                    g->name ? g->name : "", g->name ? "/" : "",
                                    g->bin_attrs[i]->attr.name, g->bin_attrs[i]->attr.mode,
                                    static_cast<unsigned long>(g->bin_attrs[i]->size));
            }
            line(ctx, text);
        }
    }
}
