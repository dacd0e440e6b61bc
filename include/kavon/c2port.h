// The C2 port interface between the C2 port core (drivers/c2port, module "core") and the board
// drivers that wire a Silicon Labs microcontroller's C2 lines to host-controlled pins. The board
// fills a c2port_ops record and registers a port; the core allocates the c2port_device and hands it
// back as the port handle, which every line callback receives.
#pragma once
#include <kavon/kernel/base.h>

extern "C" {

struct device;
struct c2port_ops;

struct c2port_device {
    // Written under `mutex`; the shows of "access" and "flash_access" read them without it.
    unsigned int access_on : 1;    // port access switched on through "access"
    unsigned int flash_access : 1; // flash programming switched on through "flash_access"
    int port_index;                // id from the core's allocator; the n of "c2port<n>"
    char port_name[32];            // the registration name, truncated to 31 characters
    c2port_ops *port_ops;          // the board's; read-only to the core, never null
    struct mutex mutex;            // serialises all C2 traffic of the port
    device *port_dev;              // the port's device (owned by the device model)
    void *board_data;              // the board driver's; the core never touches it
};

// Written by the board driver, read-only to the core. Every callback is required.
struct c2port_ops {
    u16 block_bytes; // flash block size in bytes
    u16 blocks_num;  // number of flash blocks
    void (*set_access)(c2port_device *dev, int on); // board's C2 lines on (1) or off (0)
    void (*c2d_dir)(c2port_device *dev, int dir);   // 0: host drives C2D, 1: C2D is an input
    int (*c2d_get)(c2port_device *dev);             // sampled C2D; non-zero counts as 1
    void (*c2d_set)(c2port_device *dev, int level);
    void (*c2ck_set)(c2port_device *dev, int level);
};

// Register returns the new port or an error value (IS_ERR/PTR_ERR); the third argument is accepted
// and not stored. Unregister takes a port or null; it leaves the board's lines as they are.
c2port_device *c2port_device_register(const char *name, c2port_ops *ops, void *devdata);
void c2port_device_unregister(c2port_device *dev);

} // extern "C"
