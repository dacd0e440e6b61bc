// Flash programming through the target's flash programming interface: device erase ("flash_erase")
// and block reads and writes ("flash_data", whose offset is the flash address). Each operation is
// one transaction on the interface's data register, run wholly under the port's mutex.
#include "c2port_env.h"
#include "c2port_internal.h"

// Helpers too have external linkage (see c2port_internal.h).
extern "C" {

// Flash programming interface commands and their answer.
constexpr u8 C2PORT_DEVICE_ERASE = 0x03;
constexpr u8 C2PORT_BLOCK_READ = 0x06;
constexpr u8 C2PORT_BLOCK_WRITE = 0x07;
constexpr u8 C2PORT_COMMAND_OK = 0x0d;
constexpr u8 C2PORT_ERASE_KEY[] = {0xde, 0xad, 0xa5};

// Interface status, read with an address read.
constexpr u8 C2PORT_STATUS_INBUSY = 0x02;
constexpr u8 C2PORT_STATUS_OUTREADY = 0x01;
constexpr int C2PORT_INBUSY_POLLS = 20;
constexpr int C2PORT_OUTREADY_POLLS = 10000;

// At most this many bytes per transaction: bounds the time the mutex is held.
constexpr u32 C2PORT_BLOCK_MAX = 128;
// The interface's flash address is 16 bits; nothing beyond it can be reached.
constexpr u32 C2PORT_ADDRESS_LIMIT = 0x10000;

int c2port_poll_in_busy(c2port_device *dev)
{
    for (int i = 0; i < C2PORT_INBUSY_POLLS; i++) {
        u8 status;
        c2port_read_ar(dev, &status);
        if (!(status & C2PORT_STATUS_INBUSY))
            return 0;
        c2port_udelay(1);
    }
    return -kavon::err::io;
}

int c2port_poll_out_ready(c2port_device *dev)
{
    for (int i = 0; i < C2PORT_OUTREADY_POLLS; i++) {
        u8 status;
        c2port_read_ar(dev, &status);
        if (status & C2PORT_STATUS_OUTREADY)
            return 0;
        c2port_udelay(1);
    }
    return -kavon::err::io;
}

// A data write followed by the input-busy poll.
int c2port_send_param(c2port_device *dev, u8 value)
{
    int ret = c2port_write_dr(dev, value);
    return ret < 0 ? ret : c2port_poll_in_busy(dev);
}

// The command's answer: -EIO when it can't be read, -EBUSY when the interface refused.
int c2port_command_status(c2port_device *dev)
{
    u8 status;
    if (c2port_read_dr(dev, &status) < 0)
        return -kavon::err::io;
    return status == C2PORT_COMMAND_OK ? 0 : -kavon::err::busy;
}

// Starts a command on the data register: the command, the two polls, its answer.
int c2port_command(c2port_device *dev, u8 command, bool check_write)
{
    c2port_write_ar(dev, C2PORT_FPDAT);
    int ret = c2port_write_dr(dev, command);
    if (check_write && ret < 0)
        return ret;
    if ((ret = c2port_poll_in_busy(dev)) < 0 || (ret = c2port_poll_out_ready(dev)) < 0)
        return ret;
    return c2port_command_status(dev);
}

// Flash address high byte, low byte, then the length; then the interface's answer to them.
int c2port_block_params(c2port_device *dev, u32 offset, u8 count)
{
    int ret;
    if ((ret = c2port_send_param(dev, u8(offset >> 8))) < 0 || (ret = c2port_send_param(dev, u8(offset))) < 0 ||
        (ret = c2port_send_param(dev, count)) < 0 || (ret = c2port_poll_out_ready(dev)) < 0)
        return ret;
    return c2port_command_status(dev);
}

// The part of the flash a transaction can reach.
u32 c2port_flash_limit(const c2port_device *dev)
{
    u32 size = c2port_flash_size(dev->port_ops);
    return size < C2PORT_ADDRESS_LIMIT ? size : C2PORT_ADDRESS_LIMIT;
}

bool c2port_flash_ready(const c2port_device *dev) { return dev->access_on && dev->flash_access; }

int c2port_erase_locked(c2port_device *dev)
{
    // The command's own write result is not needed: a target that missed it fails the polls.
    int ret = c2port_command(dev, C2PORT_DEVICE_ERASE, false);
    if (ret < 0)
        return ret;
    for (u8 key : C2PORT_ERASE_KEY) {
        c2port_write_dr(dev, key);
        if ((ret = c2port_poll_in_busy(dev)) < 0)
            return ret;
    }
    // Output ready again once the erase is done.
    return c2port_poll_out_ready(dev);
}

ssize_t c2port_read_locked(c2port_device *dev, char *buf, u32 offset, u8 count)
{
    int ret;
    if ((ret = c2port_command(dev, C2PORT_BLOCK_READ, true)) < 0 ||
        (ret = c2port_block_params(dev, offset, count)) < 0)
        return ret;
    for (u8 i = 0; i < count; i++) {
        u8 data;
        if ((ret = c2port_poll_out_ready(dev)) < 0)
            return ret;
        if (c2port_read_dr(dev, &data) < 0)
            return -kavon::err::io;
        buf[i] = char(data);
    }
    return count;
}

ssize_t c2port_write_locked(c2port_device *dev, const char *buf, u32 offset, u8 count)
{
    int ret;
    if ((ret = c2port_command(dev, C2PORT_BLOCK_WRITE, true)) < 0 ||
        (ret = c2port_block_params(dev, offset, count)) < 0)
        return ret;
    for (u8 i = 0; i < count; i++) {
        if (c2port_write_dr(dev, u8(buf[i])) < 0)
            return -kavon::err::io;
        if ((ret = c2port_poll_in_busy(dev)) < 0)
            return ret;
    }
    // Output ready once the block is programmed.
    ret = c2port_poll_out_ready(dev);
    return ret < 0 ? ret : count;
}


static ssize_t c2port_store_flash_erase(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    c2port_device *c2dev = c2port_from_dev(dev);
    if (!c2port_flash_ready(c2dev))
        return -kavon::err::busy;

    mutex_lock(&c2dev->mutex);
    int ret = c2port_erase_locked(c2dev);
    mutex_unlock(&c2dev->mutex);
    if (ret < 0) {
        _dev_err(dev, "cannot erase %s flash\n", c2dev->port_name);
        return ret;
    }
    return count;
}

static ssize_t c2port_read_flash_data(file *filp, kobject *kobj, const bin_attribute *attr, char *buf,
                                      loff_t offset, size_t count)
{
    device *dev = kobj_to_dev(kobj);
    c2port_device *c2dev = c2port_from_dev(dev);
    if (!c2port_flash_ready(c2dev))
        return -kavon::err::busy;
    if (offset < 0)
        return -kavon::err::inval;

    u32 limit = c2port_flash_limit(c2dev);
    if (u64(offset) >= limit)
        return 0;
    u32 n = u32(count < C2PORT_BLOCK_MAX ? count : C2PORT_BLOCK_MAX);
    if (limit - u32(offset) < n)
        n = limit - u32(offset);
    if (n == 0)
        return 0;

    mutex_lock(&c2dev->mutex);
    ssize_t ret = c2port_read_locked(c2dev, buf, u32(offset), u8(n));
    mutex_unlock(&c2dev->mutex);
    if (ret < 0)
        _dev_err(dev, "cannot read %s flash\n", c2dev->port_name);
    return ret;
}

static ssize_t c2port_write_flash_data(file *filp, kobject *kobj, const bin_attribute *attr, char *buf,
                                       loff_t offset, size_t count)
{
    device *dev = kobj_to_dev(kobj);
    c2port_device *c2dev = c2port_from_dev(dev);
    if (!c2port_flash_ready(c2dev))
        return -kavon::err::busy;

    u32 limit = c2port_flash_limit(c2dev);
    if (offset < 0 || u64(offset) >= limit) {
        _dev_err(dev, "cannot write %s flash\n", c2dev->port_name);
        return -kavon::err::inval;
    }
    u32 n = u32(count < C2PORT_BLOCK_MAX ? count : C2PORT_BLOCK_MAX);
    if (limit - u32(offset) < n)
        n = limit - u32(offset);
    // A length byte of 0 would ask the target for a 256-byte block.
    if (n == 0)
        return 0;

    mutex_lock(&c2dev->mutex);
    ssize_t ret = c2port_write_locked(c2dev, buf, u32(offset), u8(n));
    mutex_unlock(&c2dev->mutex);
    if (ret < 0)
        _dev_err(dev, "cannot write %s flash\n", c2dev->port_name);
    return ret;
}

device_attribute dev_attr_flash_erase = {{"flash_erase", 0200}, nullptr, c2port_store_flash_erase};

bin_attribute bin_attr_flash_data = {{"flash_data", 0644}, 0, nullptr, c2port_read_flash_data,
                                     c2port_write_flash_data};

} // extern "C"
