// The C2 bit-level protocol over the board's line callbacks: the clock strobe and the four frames
// (address write and read, data write and read). Bits go on the wire least significant first; a
// bit the host sends is set on C2D before its strobe, a bit it reads is sampled after its strobe.
#include "c2port_env.h"
#include "c2port_internal.h"

// Helpers too have external linkage (see c2port_internal.h).
extern "C" {

// The number of WAIT strobes a data frame gives the target to signal readiness.
constexpr int C2PORT_WAIT_STROBES = 20;

void c2port_send_bit(c2port_device *dev, int bit)
{
    dev->port_ops->c2d_set(dev, bit);
    c2port_strobe_ck(dev);
}

void c2port_send_bits(c2port_device *dev, u8 value, int count)
{
    for (int i = 0; i < count; i++)
        c2port_send_bit(dev, (value >> i) & 1);
}

// A frame's header: START, the host takes C2D, INS (two bits, given in wire order), and for data
// frames the LENGTH field 0, 0 (one byte).
void c2port_frame_start(c2port_device *dev, int ins0, int ins1)
{
    c2port_strobe_ck(dev);
    dev->port_ops->c2d_dir(dev, 0);
    c2port_send_bit(dev, ins0);
    c2port_send_bit(dev, ins1);
}

void c2port_send_length(c2port_device *dev)
{
    c2port_send_bit(dev, 0);
    c2port_send_bit(dev, 0);
}

// Eight bits from the target, first bit read ends up as bit 0.
void c2port_receive_byte(c2port_device *dev, u8 *data)
{
    *data = 0;
    for (int i = 0; i < 8; i++) {
        *data >>= 1;
        c2port_strobe_ck(dev);
        if (dev->port_ops->c2d_get(dev))
            *data |= 0x80;
    }
}

// WAIT: the target holds C2D low until it is ready.
bool c2port_wait_ready(c2port_device *dev)
{
    for (int i = 0; i < C2PORT_WAIT_STROBES; i++) {
        c2port_strobe_ck(dev);
        if (dev->port_ops->c2d_get(dev))
            return true;
        c2port_udelay(1);
    }
    return false;
}


// Not inlined: each clock pulse is one pair of interrupt switch sites for the loader to patch.
[[gnu::noinline]] void c2port_strobe_ck(c2port_device *dev)
{
    // The low phase must stay near 1 us: a longer one (over 20 us) resets the target, so nothing
    // may interrupt it. The high phase may stretch.
    local_irq_disable();
    dev->port_ops->c2ck_set(dev, 0);
    c2port_udelay(1);
    dev->port_ops->c2ck_set(dev, 1);
    local_irq_enable();
    c2port_udelay(1);
}

void c2port_write_ar(c2port_device *dev, u8 addr)
{
    c2port_frame_start(dev, 1, 1);
    c2port_send_bits(dev, addr, 8);
    dev->port_ops->c2d_dir(dev, 1);
    c2port_strobe_ck(dev); // STOP
}

void c2port_read_ar(c2port_device *dev, u8 *data)
{
    c2port_frame_start(dev, 0, 1);
    dev->port_ops->c2d_dir(dev, 1);
    c2port_receive_byte(dev, data);
    c2port_strobe_ck(dev); // STOP
}

int c2port_write_dr(c2port_device *dev, u8 data)
{
    c2port_frame_start(dev, 1, 0);
    c2port_send_length(dev);
    c2port_send_bits(dev, data, 8);
    dev->port_ops->c2d_dir(dev, 1);
    if (!c2port_wait_ready(dev))
        return -kavon::err::io;
    c2port_strobe_ck(dev); // STOP
    return 0;
}

int c2port_read_dr(c2port_device *dev, u8 *data)
{
    c2port_frame_start(dev, 0, 0);
    c2port_send_length(dev);
    dev->port_ops->c2d_dir(dev, 1);
    if (!c2port_wait_ready(dev))
        return -kavon::err::io;
    c2port_receive_byte(dev, data);
    c2port_strobe_ck(dev); // STOP
    return 0;
}

} // extern "C"
