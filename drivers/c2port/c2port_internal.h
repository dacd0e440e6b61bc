// Pieces shared by the C2 port core's files: the frame operations of the bit-level protocol, the
// flash attributes, and the port's flash size.
//
// Every function of the core, helpers included, has external linkage with a plain name: the
// compiler gives a local function whose address is never taken no branch-target marker, and the
// module format wants one at each function entry.
#pragma once
#include <kavon/c2port.h>
#include <kavon/kernel/device.h>

extern "C" {

// C2 frames. Callers hold the port's mutex, so frames of one port never interleave.
void c2port_strobe_ck(c2port_device *dev);
void c2port_write_ar(c2port_device *dev, u8 addr);
void c2port_read_ar(c2port_device *dev, u8 *data);
int c2port_write_dr(c2port_device *dev, u8 data);
int c2port_read_dr(c2port_device *dev, u8 *data);

// Flash programming (flash_erase store, flash_data read and write).
extern device_attribute dev_attr_flash_erase;
extern bin_attribute bin_attr_flash_data;

} // extern "C"

// C2 registers of the target.
inline constexpr u8 C2PORT_DEVICEID = 0x00;
inline constexpr u8 C2PORT_REVID = 0x01;
inline constexpr u8 C2PORT_FPCTL = 0x02;
inline constexpr u8 C2PORT_FPDAT = 0xb4;

// blocks_num x block_bytes, exactly (both are 16-bit, so the product fits 32 unsigned bits).
inline u32 c2port_flash_size(const c2port_ops *ops) { return u32(ops->blocks_num) * ops->block_bytes; }

inline c2port_device *c2port_from_dev(device *dev) { return static_cast<c2port_device *>(dev->driver_data); }
