// Driver of the vemoti framework for standalone 8255 programmable peripheral interfaces at I/O
// bases the user gives: one chip (4 ports) per option value, each a digital-I/O subdevice that
// the framework's 8255 support drives. There is no detection; the options are trusted as bases.
#include <kavon/module/module.h>
#include <kavon/kernel/services.h>
#include <kavon/vemoti/vemoti.h>

namespace {
constexpr unsigned long CHIP_PORTS = 4;
} // namespace

extern "C" {

static int dev_8255_attach(vemoti_device *dev, vemoti_devconfig *it)
{
    int n = 0;
    while (n < VEMOTI_NDEVCONFOPTS && it->options[n] != 0)
        n++;
    if (n == 0) {
        _dev_warn(dev->class_dev, "no devices specified\n");
        return -kavon::err::inval;
    }

    int ret = vemoti_alloc_subdevices(dev, n);
    if (ret)
        return ret;

    for (int i = 0; i < dev->n_subdevices; i++) {
        vemoti_subdevice *s = &dev->subdevices[i];
        // The option is an int; the I/O address type is wider and takes it sign-extended.
        unsigned long iobase = static_cast<unsigned long>(static_cast<long>(it->options[i]));

        if (__vemoti_request_region(dev, iobase, CHIP_PORTS)) {
            // Ports taken by someone else: this chip stays out, the others go on.
            s->type = VEMOTI_SUBD_UNUSED;
            continue;
        }
        ret = subdev_8255_io_init(dev, s, iobase);
        if (ret) {
            __release_region(&ioport_resource, iobase, CHIP_PORTS);
            s->type = VEMOTI_SUBD_UNUSED;
            return ret;
        }
    }
    return 0;
}

static void dev_8255_detach(vemoti_device *dev)
{
    for (int i = 0; i < dev->n_subdevices; i++) {
        vemoti_subdevice *s = &dev->subdevices[i];
        if (s->type != VEMOTI_SUBD_UNUSED)
            __release_region(&ioport_resource, subdev_8255_regbase(s), CHIP_PORTS);
    }
}

static vemoti_driver dev_8255_driver = {
    nullptr, "8255", THIS_MODULE, dev_8255_attach, dev_8255_detach, nullptr, 0, nullptr, 0,
};

static int __init dev_8255_driver_init(void)
{
    return vemoti_driver_register(&dev_8255_driver);
}

static void __exit dev_8255_driver_exit(void)
{
    vemoti_driver_unregister(&dev_8255_driver);
}

} // extern "C"

module_init(dev_8255_driver_init);
module_exit(dev_8255_driver_exit);
MODULE_AUTHOR("Kavon developers");
MODULE_DESCRIPTION("Vemoti driver for standalone 8255 devices");
