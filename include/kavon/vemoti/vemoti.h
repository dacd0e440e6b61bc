// The vemoti data-acquisition framework as its drivers see it: the device configuration a user
// gives, the framework device and its subdevices, the driver record, and the services of the
// framework module "vemoti" and of its 8255 support module "vemoti_8255". The layouts are the
// framework's own; drivers and the framework modules share this one definition.
#pragma once
#include <kavon/kernel/base.h>
#include <kavon/kernel/device.h>
#include <kavon/module/records.h>

extern "C" {

struct vemoti_device;

inline constexpr size_t VEMOTI_NAMELEN = 20;
inline constexpr int VEMOTI_NDEVCONFOPTS = 32;

// What the user configures a framework device with: a board name and up to 32 option values
// whose meaning is the driver's (the 8255 driver: I/O bases).
struct vemoti_devconfig {
    char board_name[VEMOTI_NAMELEN];
    int options[VEMOTI_NDEVCONFOPTS];
};
static_assert(sizeof(vemoti_devconfig) == 148);
static_assert(__builtin_offsetof(vemoti_devconfig, options) == 20);

// Subdevice types, in the framework's numbering.
enum vemoti_subdevice_type : int {
    VEMOTI_SUBD_UNUSED = 0,
    VEMOTI_SUBD_AI = 1,
    VEMOTI_SUBD_AO = 2,
    VEMOTI_SUBD_DI = 3,
    VEMOTI_SUBD_DO = 4,
    VEMOTI_SUBD_DIO = 5,
};

// One function block of a framework device. The framework zeroes a new one; `type` 0 means
// unused (it owns nothing). `support` is the subdevice support code's own data (the 8255
// support keeps its I/O base there).
struct vemoti_subdevice {
    vemoti_device *device; // the owner, set by the framework
    int index;             // position in the owner's array
    int type;              // vemoti_subdevice_type
    int n_chan;
    unsigned int io_bits;  // digital I/O: the channels configured as outputs
    unsigned long support[4];
};

// A driver of the framework. `board_name` and `offset` describe an optional table of board
// records (`num_names` of them, `offset` bytes apart, each starting with its name's address);
// without one, the configuration's board name must equal `driver_name`.
struct vemoti_driver {
    vemoti_driver *next; // the framework's list link
    const char *driver_name;
    ::module *module; // the module that holds the driver's code; kept loaded while attached
    int (*attach)(vemoti_device *dev, vemoti_devconfig *it);
    void (*detach)(vemoti_device *dev);
    int (*auto_attach)(vemoti_device *dev, unsigned long context);
    unsigned int num_names;
    const char *const *board_name;
    int offset;
};

// A framework device ("vemoti%d" in the class "vemoti").
struct vemoti_device {
    device *class_dev;  // the framework device of the class, used for messages
    int minor;
    bool attached;
    const vemoti_driver *driver; // set while attached (and during attach)
    const char *board_name;      // the configured name, while attached
    const void *board_ptr;       // the matched board record, or null
    int n_subdevices;
    vemoti_subdevice *subdevices;
};

// ---- Services of the framework module "vemoti"
int vemoti_driver_register(vemoti_driver *driver);
void vemoti_driver_unregister(vemoti_driver *driver);
int vemoti_alloc_subdevices(vemoti_device *dev, int num_subdevices);
int __vemoti_request_region(vemoti_device *dev, unsigned long start, unsigned long len);

// ---- Services of the 8255 support module "vemoti_8255"
int subdev_8255_io_init(vemoti_device *dev, vemoti_subdevice *s, unsigned long iobase);
unsigned long subdev_8255_regbase(vemoti_subdevice *s);

} // extern "C"
