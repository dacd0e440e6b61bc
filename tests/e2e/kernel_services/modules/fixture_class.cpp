// A fixture class: devices "fixdev%d" (numbers from an id tree) in the class "fixclass", each
// with a text attribute "value" (read and written as a number), a read-only "label" and a
// binary attribute "blob" of 16 bytes, read and written at offsets. Devices are removed with
// device_unregister, as the C2 port core removes its ports.
#include <kavon/module/module.h>

#include <kavon/kernel/module_helpers.h>

static int devices = 2;
module_param(devices, int, 0444);
MODULE_PARM_DESC(devices, "Number of devices made at load (at most 4)");

struct fixdev {
    int index;
    int value;
    char label[32];
    u8 blob[16];
    mutex lock;
    device *dev;
};

// This processor's instance of a per-processor object: its per-processor address plus the
// offset the kernel core keeps at %gs:this_cpu_off.
template <class T> static inline T *this_cpu(T *percpu)
{
    unsigned long off;
    asm volatile("movq %%gs:this_cpu_off, %0" : "=r"(off));
    return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(percpu) + off);
}

static_assert(sizeof(fixdev) <= 96, "a device record comes from the 96-byte class");

static class_ *fix_class;
static idr fix_idr;
static spinlock_t fix_idr_lock;
static fixdev *fix_devs[4];

static ssize_t value_show(device *dev, device_attribute *, char *buf)
{
    auto *d = static_cast<fixdev *>(dev_get_drvdata(dev));
    return sprintf(buf, "%d\n", d->value);
}

static ssize_t value_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    auto *d = static_cast<fixdev *>(dev_get_drvdata(dev));
    int v;
    if (sscanf(buf, "%d", &v) != 1)
        return -22;
    mutex_lock(&d->lock);
    d->value = v;
    mutex_unlock(&d->lock);
    return ssize_t(count);
}

static ssize_t label_show(device *dev, device_attribute *, char *buf)
{
    auto *d = static_cast<fixdev *>(dev_get_drvdata(dev));
    return sprintf(buf, "%s\n", d->label);
}

// A show that takes 300 ms: the script starts it in the background and removes the device
// meanwhile; removal must wait for it.
static volatile int slow_in_progress;

static ssize_t slow_show(device *dev, device_attribute *, char *buf)
{
    __atomic_fetch_add(&slow_in_progress, 1, __ATOMIC_SEQ_CST);
    for (int ms = 0; ms < 300; ms++)
        udelay(1000);
    __atomic_fetch_sub(&slow_in_progress, 1, __ATOMIC_SEQ_CST);
    _dev_info(dev, "slow show done\n");
    return sprintf(buf, "slow\n");
}

static ssize_t blob_read(file *, kobject *kobj, const bin_attribute *, char *buf, loff_t off, size_t count)
{
    auto *d = static_cast<fixdev *>(dev_get_drvdata(kobj_to_dev(kobj)));
    mutex_lock(&d->lock);
    for (size_t i = 0; i < count; i++)
        buf[i] = char(d->blob[size_t(off) + i]);
    mutex_unlock(&d->lock);
    return ssize_t(count);
}

static ssize_t blob_write(file *, kobject *kobj, const bin_attribute *, char *buf, loff_t off, size_t count)
{
    auto *d = static_cast<fixdev *>(dev_get_drvdata(kobj_to_dev(kobj)));
    mutex_lock(&d->lock);
    for (size_t i = 0; i < count; i++)
        d->blob[size_t(off) + i] = u8(buf[i]);
    mutex_unlock(&d->lock);
    return ssize_t(count);
}

static device_attribute dev_attr_value = {{"value", 0644}, value_show, value_store};
static device_attribute dev_attr_label = {{"label", 0444}, label_show, nullptr};
static device_attribute dev_attr_slow = {{"slow", 0444}, slow_show, nullptr};
static bin_attribute bin_attr_blob = {{"blob", 0644}, 16, nullptr, blob_read, blob_write};
static attribute *fix_attrs[] = {&dev_attr_value.attr, &dev_attr_label.attr, &dev_attr_slow.attr,
                                  nullptr};
static bin_attribute *fix_bin_attrs[] = {&bin_attr_blob, nullptr};
static const attribute_group fix_group = {nullptr, nullptr, nullptr, fix_attrs, fix_bin_attrs};
static const attribute_group *fix_groups[] = {&fix_group, nullptr};

// Not static: every function of a module starts with a branch-target marker (the module
// checker wants the tracing call right after one), which the compiler leaves out of local
// functions that are only called directly.
void fixdev_remove(fixdev *d)
{
    rt_spin_lock(&fix_idr_lock);
    idr_remove(&fix_idr, unsigned(d->index));
    rt_spin_unlock(&fix_idr_lock);
    device_unregister(d->dev);
    if (slow_in_progress)
        _printk("\0013fixclass: device removed while an attribute call was running\n");
    else
        _printk("\0016fixclass: fixdev%d removed, no attribute call running\n", d->index);
    kfree(d);
}

fixdev *fixdev_add(const char *label)
{
    auto *d = static_cast<fixdev *>(kzalloc_96());
    if (!d)
        return ERR_PTR<fixdev>(-12);
    idr_preload(GFP_KERNEL);
    rt_spin_lock(&fix_idr_lock);
    int id = idr_alloc(&fix_idr, d, 0, 0, GFP_NOWAIT_NOWARN);
    rt_spin_unlock(&fix_idr_lock);
    rt_spin_unlock(&this_cpu(&radix_tree_preloads)->lock);
    migrate_enable();
    if (id < 0) {
        kfree(d);
        return ERR_PTR<fixdev>(id);
    }
    d->index = id;
    sized_strscpy(d->label, label, sizeof(d->label));
    mutex_init(&d->lock);
    device *dev = device_create(fix_class, nullptr, 0, d, "fixdev%d", id);
    if (IS_ERR(dev)) {
        rt_spin_lock(&fix_idr_lock);
        idr_remove(&fix_idr, unsigned(id));
        rt_spin_unlock(&fix_idr_lock);
        kfree(d);
        return ERR_PTR<fixdev>(PTR_ERR(dev));
    }
    d->dev = dev;
    _dev_info(dev, "fixture device %d added\n", id);
    return d;
}

static int __init fixclass_init(void)
{
    spin_lock_init(&fix_idr_lock);
    fix_class = class_create("fixclass");
    if (IS_ERR(fix_class))
        return int(PTR_ERR(fix_class));
    fix_class->dev_groups = fix_groups;
    const int n = devices < 0 ? 0 : devices > 4 ? 4 : devices;
    for (int i = 0; i < n; i++) {
        fixdev *d = fixdev_add("a fixture device label that is longer than thirty-one characters");
        if (IS_ERR(d)) {
            while (i--)
                fixdev_remove(fix_devs[i]);
            class_destroy(fix_class);
            return int(PTR_ERR(d));
        }
        fix_devs[i] = d;
    }
    return 0;
}

static void __exit fixclass_exit(void)
{
    for (fixdev *&d : fix_devs)
        if (d) {
            fixdev_remove(d);
            d = nullptr;
        }
    class_destroy(fix_class);
}

module_init(fixclass_init);
module_exit(fixclass_exit);
MODULE_DESCRIPTION("Device model fixture of the kernel services");
