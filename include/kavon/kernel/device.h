// The device model records the modules use: classes, devices and their attributes.
#pragma once
#include <kavon/kernel/base.h>

extern "C" {

struct kobject;
struct file;
struct device;

struct attribute {
    const char *name;
    umode_t mode;
};

struct bin_attribute;

struct attribute_group {
    const char *name;
    umode_t (*is_visible)(kobject *kobj, attribute *attr, int index);
    umode_t (*is_bin_visible)(kobject *kobj, const bin_attribute *attr, int index);
    attribute **attrs;      // null-terminated
    bin_attribute **bin_attrs; // null-terminated
};

struct device_attribute {
    attribute attr;
    ssize_t (*show)(device *dev, device_attribute *attr, char *buf);
    ssize_t (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};

// `private_` is the field the device model calls "private" (a C++ keyword).
struct bin_attribute {
    attribute attr;
    size_t size;
    void *private_;
    ssize_t (*read)(file *filp, kobject *kobj, const bin_attribute *attr, char *buf, loff_t off, size_t count);
    ssize_t (*write)(file *filp, kobject *kobj, const bin_attribute *attr, char *buf, loff_t off, size_t count);
};

struct class_ {
    const char *name;
    const attribute_group **dev_groups; // given to every device of the class; null-terminated
};

// The part of a device the modules touch; the kernel core's device record begins with it.
struct device {
    void *driver_data; // the driver's, set by device_create
};

} // extern "C"

// The object a device's binary attribute callbacks (and visibility callbacks) receive is the
// device itself.
inline device *kobj_to_dev(kobject *kobj) { return reinterpret_cast<device *>(kobj); }
inline kobject *dev_to_kobj(device *dev) { return reinterpret_cast<kobject *>(dev); }
inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }

extern "C" {

} // extern "C"

// `class` is a C++ keyword: modules name the class record `class_`.
