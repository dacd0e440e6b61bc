// The framework's own interface between its parts (the exported services, the configuration
// interface of its devices) and for the host tests. Drivers see only <kavon/vemoti/vemoti.h>.
#pragma once
#include <kavon/vemoti/vemoti.h>

namespace vemoti {

// The framework devices are fixed: vemoti0..vemoti3, each with room for 32 subdevices (the most
// a configuration can ask for through its options).
inline constexpr int NUM_DEVICES = 4;
inline constexpr int MAX_SUBDEVICES = VEMOTI_NDEVCONFOPTS;

// Sets up the lock and the devices' records; before anything else, once per load.
void framework_init();
vemoti_device *device_at(int minor);

// Parses "BOARD [OPTION...]": words apart by blanks, commas or line ends; options are ints
// (0x hexadecimal, leading 0 octal, else decimal, optional sign), missing ones 0. 0 or -EINVAL
// (no board name, a name of 20 characters or more, a bad number, more than 32 options).
int parse_devconfig(const char *text, size_t len, vemoti_devconfig &out);

// Attaches the device with the driver that knows the board: -EBUSY when it is attached already,
// -ENODEV when no registered driver knows the board (or its module is going away), else the
// driver's attach result. A failed attach is detached again before this returns.
int device_config(vemoti_device *dev, const vemoti_devconfig &it);
// Detaches an attached device (driver detach, subdevices freed, driver module released);
// -EINVAL when it is not attached.
int device_detach(vemoti_device *dev);

// The configuration interface's texts, read under the framework lock: the attached board's name
// ("(none)" when detached), and one line per subdevice "INDEX TYPE CHANNELS". Both write into a
// page of 4096 bytes and return the length.
int show_config(vemoti_device *dev, char *buf);
int show_subdevices(vemoti_device *dev, char *buf);

const char *subdevice_type_name(int type);

} // namespace vemoti
