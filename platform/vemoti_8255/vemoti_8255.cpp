// The framework's 8255 support: a digital-I/O subdevice of 24 channels (ports A, B and C) on a
// chip at a given I/O base. Set-up puts the chip in mode 0 with every port an input, the state a
// chip of unknown wiring is safe in.
#include <kavon/module/module.h>
#include <kavon/kernel/services.h>
#include <kavon/vemoti/vemoti.h>

#include "port_io.h"

namespace {

constexpr unsigned long CONTROL_PORT = 3;
// Control word: mode set (bit 7), group A mode 0, port A input (bit 4), port C upper input
// (bit 3), group B mode 0, port B input (bit 1), port C lower input (bit 0).
constexpr u8 CONTROL_MODE_SET = 0x80;
constexpr u8 CONTROL_A_IN = 0x10, CONTROL_C_HI_IN = 0x08, CONTROL_B_IN = 0x02, CONTROL_C_LO_IN = 0x01;
constexpr u8 CONTROL_ALL_INPUTS =
    CONTROL_MODE_SET | CONTROL_A_IN | CONTROL_C_HI_IN | CONTROL_B_IN | CONTROL_C_LO_IN;
constexpr int CHANNELS = 24;
// Where in the subdevice's support words the I/O base is kept.
constexpr int SUPPORT_REGBASE = 0;

} // namespace

extern "C" {

int subdev_8255_io_init(vemoti_device *dev, vemoti_subdevice *s, unsigned long iobase)
{
    // An 8255 has 4 ports; a base whose ports don't fit the 16-bit port space is no chip.
    if (iobase == 0 || iobase > 0xffff - CONTROL_PORT) {
        _dev_warn(dev->class_dev, "8255: no chip can sit at base 0x%lx\n", iobase);
        return -kavon::err::inval;
    }
    s->type = VEMOTI_SUBD_DIO;
    s->n_chan = CHANNELS;
    s->io_bits = 0;
    s->support[SUPPORT_REGBASE] = iobase;
    vemoti_outb(CONTROL_ALL_INPUTS, static_cast<u16>(iobase + CONTROL_PORT));
    return 0;
}
EXPORT_SYMBOL(subdev_8255_io_init);

unsigned long subdev_8255_regbase(vemoti_subdevice *s)
{
    return s->support[SUPPORT_REGBASE];
}
EXPORT_SYMBOL(subdev_8255_regbase);

static int __init vemoti_8255_init(void) { return 0; }
static void __exit vemoti_8255_exit(void) {}

} // extern "C"

module_init(vemoti_8255_init);
module_exit(vemoti_8255_exit);
MODULE_AUTHOR("Kavon developers");
MODULE_DESCRIPTION("Vemoti 8255 support (stand-in)");
