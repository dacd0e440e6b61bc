// The framework module: its devices vemoti0..vemoti3 in the class "vemoti", and their
// configuration interface as device attributes, the stand-in for the framework's configuration
// tool:
//   config      (0644) write "BOARD [OPTION...]" to attach; read: the attached board, or "(none)"
//   detach      (0200) write anything to detach
//   subdevices  (0444) one line per subdevice: index, type, channels
#include "framework.h"

#include <kavon/module/module.h>
#include <kavon/kernel/services.h>

namespace {

vemoti_device *to_vemoti(device *d) { return static_cast<vemoti_device *>(d->driver_data); }

} // namespace

extern "C" {

static ssize_t config_show(device *d, device_attribute *attr, char *buf)
{
    return vemoti::show_config(to_vemoti(d), buf);
}

static ssize_t config_store(device *d, device_attribute *attr, const char *buf, size_t count)
{
    vemoti_devconfig it;
    int r = vemoti::parse_devconfig(buf, count, it);
    if (r)
        return r;
    r = vemoti::device_config(to_vemoti(d), it);
    return r < 0 ? r : static_cast<ssize_t>(count);
}

static ssize_t detach_store(device *d, device_attribute *attr, const char *buf, size_t count)
{
    int r = vemoti::device_detach(to_vemoti(d));
    return r < 0 ? r : static_cast<ssize_t>(count);
}

static ssize_t subdevices_show(device *d, device_attribute *attr, char *buf)
{
    return vemoti::show_subdevices(to_vemoti(d), buf);
}

static device_attribute dev_attr_config = {{"config", 0644}, config_show, config_store};
static device_attribute dev_attr_detach = {{"detach", 0200}, nullptr, detach_store};
static device_attribute dev_attr_subdevices = {{"subdevices", 0444}, subdevices_show, nullptr};
static attribute *vemoti_dev_attrs[] = {&dev_attr_config.attr, &dev_attr_detach.attr,
                                        &dev_attr_subdevices.attr, nullptr};
static const attribute_group vemoti_dev_group = {nullptr, nullptr, nullptr, vemoti_dev_attrs, nullptr};
static const attribute_group *vemoti_dev_groups[] = {&vemoti_dev_group, nullptr};

static class_ *vemoti_class;
static int vemoti_devices_made;

// Global, so that the compiler gives it the branch-target marker every function of a module has.
void vemoti_remove_devices(void)
{
    while (vemoti_devices_made > 0)
        device_destroy(vemoti_class, static_cast<dev_t>(--vemoti_devices_made));
    class_destroy(vemoti_class);
    vemoti_class = nullptr;
}

static int __init vemoti_init(void)
{
    vemoti::framework_init();
    class_ *cls = class_create("vemoti");
    if (IS_ERR(cls))
        return static_cast<int>(PTR_ERR(cls));
    cls->dev_groups = vemoti_dev_groups;
    vemoti_class = cls;
    for (int i = 0; i < vemoti::NUM_DEVICES; i++) {
        vemoti_device *dev = vemoti::device_at(i);
        device *d = device_create(cls, nullptr, static_cast<dev_t>(i), dev, "vemoti%d", i);
        if (IS_ERR(d)) {
            vemoti_remove_devices();
            return static_cast<int>(PTR_ERR(d));
        }
        dev->class_dev = d;
        vemoti_devices_made = i + 1;
    }
    return 0;
}

static void __exit vemoti_exit(void)
{
    // Drivers import from this module, so none is left registered here; no device is attached.
    vemoti_remove_devices();
}

} // extern "C"

module_init(vemoti_init);
module_exit(vemoti_exit);
MODULE_AUTHOR("Kavon developers");
MODULE_DESCRIPTION("Vemoti data-acquisition framework (stand-in)");
