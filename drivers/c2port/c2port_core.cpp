// The C2 port core: port registration for board drivers, the "c2port" class with its devices
// "c2port<n>", and the attributes through which the port is switched on, the target reset and
// identified. Flash programming is in c2port_flash.cpp.
#include "c2port_env.h"
#include "c2port_internal.h"

#ifdef KAVON_MODNAME
#include <kavon/module/module.h>
#endif

#define DRIVER_NAME "c2port"
#define DRIVER_VERSION "0.51.0"
#define DRIVER_DESCRIPTION "Silicon Labs C2 port support v. " DRIVER_VERSION

extern "C" {

// Guarded by c2port_idr_lock.
static idr c2port_idr;
static spinlock_t c2port_idr_lock;
// Created at load, before any port exists; destroyed at unload, after the last port is gone.
static class_ *c2port_class;

// ---- Port attributes

static ssize_t c2port_show_name(device *dev, device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", c2port_from_dev(dev)->port_name);
}

static ssize_t c2port_show_flash_blocks_num(device *dev, device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", c2port_from_dev(dev)->port_ops->blocks_num);
}

static ssize_t c2port_show_flash_block_size(device *dev, device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", c2port_from_dev(dev)->port_ops->block_bytes);
}

static ssize_t c2port_show_flash_size(device *dev, device_attribute *attr, char *buf)
{
    // The size as a signed 32-bit number (a geometry beyond 2 GiB shows negative).
    return sprintf(buf, "%d\n", int(c2port_flash_size(c2port_from_dev(dev)->port_ops)));
}

static ssize_t c2port_show_access(device *dev, device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", c2port_from_dev(dev)->access_on);
}

static ssize_t c2port_store_access(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    c2port_device *c2dev = c2port_from_dev(dev);
    c2port_ops *ops = c2dev->port_ops;
    int status;
    if (sscanf(buf, "%d", &status) != 1)
        return -kavon::err::inval;

    mutex_lock(&c2dev->mutex);
    c2dev->access_on = status != 0;
    if (c2dev->access_on) {
        // Clock idle high before the board connects the lines; C2D released as an input.
        ops->c2ck_set(c2dev, 1);
        ops->set_access(c2dev, 1);
        ops->c2d_dir(c2dev, 1);
    } else {
        ops->set_access(c2dev, 0);
    }
    mutex_unlock(&c2dev->mutex);
    return count;
}

static ssize_t c2port_pulse_reset(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    c2port_device *c2dev = c2port_from_dev(dev);
    if (!c2dev->access_on)
        return -kavon::err::busy;

    mutex_lock(&c2dev->mutex);
    // Held low for over 20 us, the clock resets the target; it must not stretch unboundedly.
    local_irq_disable();
    c2dev->port_ops->c2ck_set(c2dev, 0);
    c2port_udelay(25);
    c2dev->port_ops->c2ck_set(c2dev, 1);
    local_irq_enable();
    c2port_udelay(1);
    // The reset ends flash programming on the target.
    c2dev->flash_access = 0;
    mutex_unlock(&c2dev->mutex);
    return count;
}

// Reads one C2 register: an address write, then a data read.
ssize_t c2port_show_register(device *dev, u8 reg, char *buf)
{
    c2port_device *c2dev = c2port_from_dev(dev);
    if (!c2dev->access_on)
        return -kavon::err::busy;

    u8 data = 0;
    mutex_lock(&c2dev->mutex);
    c2port_write_ar(c2dev, reg);
    int ret = c2port_read_dr(c2dev, &data);
    mutex_unlock(&c2dev->mutex);
    if (ret < 0) {
        _dev_err(dev, "cannot read from %s\n", c2dev->port_name);
        return -kavon::err::io;
    }
    return sprintf(buf, "%d\n", data);
}

static ssize_t c2port_show_dev_id(device *dev, device_attribute *attr, char *buf)
{
    return c2port_show_register(dev, C2PORT_DEVICEID, buf);
}

static ssize_t c2port_show_rev_id(device *dev, device_attribute *attr, char *buf)
{
    return c2port_show_register(dev, C2PORT_REVID, buf);
}

static ssize_t c2port_show_flash_access(device *dev, device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", c2port_from_dev(dev)->flash_access);
}

static ssize_t c2port_store_flash_access(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    c2port_device *c2dev = c2port_from_dev(dev);
    int status;
    if (sscanf(buf, "%d", &status) != 1)
        return -kavon::err::inval;

    mutex_lock(&c2dev->mutex);
    if (!c2dev->access_on) {
        mutex_unlock(&c2dev->mutex);
        _dev_err(dev, "cannot enable %s flash programming\n", c2dev->port_name);
        return -kavon::err::busy;
    }
    c2dev->flash_access = status != 0;
    if (c2dev->flash_access) {
        // The enable key of the flash programming control register.
        c2port_write_ar(c2dev, C2PORT_FPCTL);
        int ret = c2port_write_dr(c2dev, 0x02);
        if (ret == 0)
            ret = c2port_write_dr(c2dev, 0x01);
        if (ret < 0) {
            mutex_unlock(&c2dev->mutex);
            _dev_err(dev, "cannot enable %s flash programming\n", c2dev->port_name);
            return -kavon::err::io;
        }
        // The target needs 20 ms before it takes flash commands.
        for (int i = 0; i < 25; i++)
            c2port_udelay(1000);
    }
    mutex_unlock(&c2dev->mutex);
    return count;
}

static device_attribute dev_attr_name = {{"name", 0444}, c2port_show_name, nullptr};
static device_attribute dev_attr_flash_blocks_num = {{"flash_blocks_num", 0444}, c2port_show_flash_blocks_num, nullptr};
static device_attribute dev_attr_flash_block_size = {{"flash_block_size", 0444}, c2port_show_flash_block_size, nullptr};
static device_attribute dev_attr_flash_size = {{"flash_size", 0444}, c2port_show_flash_size, nullptr};
static device_attribute dev_attr_access = {{"access", 0644}, c2port_show_access, c2port_store_access};
static device_attribute dev_attr_reset = {{"reset", 0200}, nullptr, c2port_pulse_reset};
static device_attribute dev_attr_dev_id = {{"dev_id", 0444}, c2port_show_dev_id, nullptr};
static device_attribute dev_attr_rev_id = {{"rev_id", 0444}, c2port_show_rev_id, nullptr};
static device_attribute dev_attr_flash_access = {{"flash_access", 0644}, c2port_show_flash_access,
                                                 c2port_store_flash_access};

static attribute *c2port_attrs[] = {
    &dev_attr_name.attr,
    &dev_attr_flash_blocks_num.attr,
    &dev_attr_flash_block_size.attr,
    &dev_attr_flash_size.attr,
    &dev_attr_access.attr,
    &dev_attr_reset.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_rev_id.attr,
    &dev_attr_flash_access.attr,
    &dev_attr_flash_erase.attr,
    nullptr,
};

static bin_attribute *c2port_bin_attrs[] = {
    &bin_attr_flash_data,
    nullptr,
};

static const attribute_group c2port_group = {nullptr, nullptr, nullptr, c2port_attrs, c2port_bin_attrs};

static const attribute_group *c2port_groups[] = {
    &c2port_group,
    nullptr,
};

// ---- Registration

c2port_device *c2port_device_register(const char *name, c2port_ops *ops, void *devdata)
{
    if (!ops || !ops->set_access || !ops->c2d_dir || !ops->c2ck_set || !ops->c2d_get || !ops->c2d_set)
        return ERR_PTR<c2port_device>(-kavon::err::inval);

    static_assert(sizeof(c2port_device) <= 96, "the port record comes from the 96-byte size class");
    auto *c2dev = static_cast<c2port_device *>(kzalloc_96());
    if (!c2dev)
        return ERR_PTR<c2port_device>(-kavon::err::nomem);

    // The allocator's lock may sleep in this build: allocate from the preloaded reserve inside the
    // preload section, which this code ends itself.
    idr_preload(GFP_KERNEL);
    spin_lock(&c2port_idr_lock);
    int ret = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_NOWAIT_NOWARN);
    spin_unlock(&c2port_idr_lock);
    rt_spin_unlock(&c2port_this_cpu_ptr(&radix_tree_preloads)->lock);
    migrate_enable();
    if (ret < 0) {
        kfree(c2dev);
        return ERR_PTR<c2port_device>(ret);
    }
    c2dev->port_index = ret;

    // The one flash_data attribute is shared by every port; its size is the latest port's.
    bin_attr_flash_data.size = c2port_flash_size(ops);

    // Complete before the device (and with it the attributes) becomes visible.
    sized_strscpy(c2dev->port_name, name, sizeof(c2dev->port_name));
    c2dev->port_ops = ops;
    mutex_init(&c2dev->mutex);

    device *dev = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", c2dev->port_index);
    if (IS_ERR(dev)) {
        spin_lock(&c2port_idr_lock);
        idr_remove(&c2port_idr, c2dev->port_index);
        spin_unlock(&c2port_idr_lock);
        kfree(c2dev);
        return ERR_PTR<c2port_device>(PTR_ERR(dev));
    }
    c2dev->port_dev = dev;

    // Start with the lines off. Nothing else touches the port before the device's first
    // attribute call, which takes the mutex.
    c2dev->access_on = 0;
    c2dev->flash_access = 0;
    ops->set_access(c2dev, 0);

    _dev_info(dev, "C2 port %s added\n", name);
    _dev_info(dev, "%s flash has %d blocks x %d bytes (%d bytes total)\n", name, ops->blocks_num,
              ops->block_bytes, int(c2port_flash_size(ops)));
    return c2dev;
}
EXPORT_SYMBOL(c2port_device_register);

void c2port_device_unregister(c2port_device *c2dev)
{
    if (!c2dev)
        return;

    _dev_info(c2dev->port_dev, "C2 port %s removed\n", c2dev->port_name);

    spin_lock(&c2port_idr_lock);
    idr_remove(&c2port_idr, c2dev->port_index);
    spin_unlock(&c2port_idr_lock);

    // Every port device has device number 0, so it is removed by its own handle; this waits for
    // attribute calls in progress, after which nothing reaches the record any more.
    device_unregister(c2dev->port_dev);

    kfree(c2dev);
}
EXPORT_SYMBOL(c2port_device_unregister);

// ---- Module entry and exit

static int __init c2port_init(void)
{
    _printk("\0016" DRIVER_DESCRIPTION "\n");
    spin_lock_init(&c2port_idr_lock);
    c2port_class = class_create("c2port");
    if (IS_ERR(c2port_class)) {
        _printk("\0013c2port: failed to allocate class\n");
        return int(PTR_ERR(c2port_class));
    }
    c2port_class->dev_groups = c2port_groups;
    return 0;
}

static void __exit c2port_exit(void)
{
    class_destroy(c2port_class);
}

} // extern "C"

#ifdef KAVON_MODNAME
module_init(c2port_init);
module_exit(c2port_exit);
MODULE_DESCRIPTION(DRIVER_DESCRIPTION);
MODULE_AUTHOR("Kavon developers");
#else
// Hosted build: the tests load and unload the core through these.
extern "C" int c2port_host_init(void) { return c2port_init(); }
extern "C" void c2port_host_exit(void) { c2port_exit(); }
#endif
