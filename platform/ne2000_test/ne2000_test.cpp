// A test board driver for QEMU's NE2000 cards: the PCI card (ne2k_pci), found by its PCI ids
// with its I/O range and interrupt line from configuration space, and the ISA card (ne2k_isa),
// which has no configuration space: the user names its port and line (io=, irq=). Each card is
// confirmed by the same probe and handed to the NS8390 core library as an Ethernet device.
#include "ne2000_board.h"

#include <kavon/kernel/module_helpers.h>
#include <kavon/module/module.h>

extern "C" {
static int mcast_groups;
module_param(mcast_groups, int, 0444);
MODULE_PARM_DESC(mcast_groups, "Multicast groups each card joins (at most 4)");
static int io;
module_param(io, int, 0444);
MODULE_PARM_DESC(io, "I/O base of an ISA card, taken before the PCI cards (e.g. io=0x300 irq=9; "
                     "0: none)");
static int irq;
module_param(irq, int, 0444);
MODULE_PARM_DESC(irq, "Interrupt line of the ISA card at io (3 to 15, not 2)");
}

namespace {

constexpr u16 PCI_VENDOR_ID_REALTEK = 0x10ec;
constexpr u16 PCI_DEVICE_ID_RTL8029 = 0x8029; // the NE2000-compatible chip QEMU models
constexpr unsigned PCI_BASE_ADDRESS_0 = 0x10;
constexpr unsigned PCI_INTERRUPT_LINE = 0x3c;
constexpr u32 PCI_BASE_ADDRESS_SPACE_IO = 0x01;
constexpr int NE_MAX_CARDS = 2;
constexpr int ENODEV = 19;
constexpr int EBUSY = 16;
constexpr int ENOMEM = 12;
constexpr int EINVAL = 22;
// ISA boards decode ten address bits; their bases are multiples of 0x20.
constexpr int ISA_IO_END = 0x400;

const char board_name[] = "ne2000_test";

// Multicast groups each card joins at probe, 01:00:5e:00:00:01 onwards: the stand-in for a
// stack that joins groups, so a peer can check the card's filter admits exactly those.
constexpr int NE_MAX_GROUPS = 4;

struct ne_card {
    net_device *dev;
    unsigned long base;
    unsigned int irq;
    netdev_hw_addr groups[NE_MAX_GROUPS];
};
ne_card cards[NE_MAX_CARDS];
int card_count;

#define NE_LOCAL [[gnu::always_inline]] inline

NE_LOCAL void ne_release(ne_card &c, bool registered, bool irq_taken)
{
    if (registered)
        unregister_netdev(c.dev);
    if (irq_taken)
        free_irq(c.irq, c.dev);
    free_netdev(c.dev);
    __release_region(&ioport_resource, c.base, ne2000::NE_IO_EXTENT);
    c = {};
}

NE_LOCAL void ne_join_groups(ne_card &c, int count)
{
    list_head *head = &c.dev->mc.list;
    for (int k = 0; k < count && k < NE_MAX_GROUPS; k++) {
        netdev_hw_addr &g = c.groups[k];
        const u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, u8(k + 1)};
        for (int i = 0; i < 6; i++)
            g.addr[i] = group[i];
        g.list.next = head;
        g.list.prev = head->prev;
        head->prev->next = &g.list;
        head->prev = &g.list;
        c.dev->mc.count++;
    }
}

NE_LOCAL const char *ne_probe_text(ne2000::ne2000_probe r)
{
    switch (r) {
    case ne2000::ne2000_probe::no_chip: return "nothing answers at the command register";
    case ne2000::ne2000_probe::no_reset: return "the chip does not report a reset";
    case ne2000::ne2000_probe::no_signature: return "no NE1000/NE2000 signature in the address PROM";
    case ne2000::ne2000_probe::found: break;
    }
    return "found";
}

// The probe after the bus told where the card is (c.base, c.irq): claim its ports, confirm a
// card answers, set it up, take its line and register it. On failure nothing stays claimed.
NE_LOCAL int ne_probe(ne_card &c, const char *bus)
{
    if (!__request_region(&ioport_resource, c.base, ne2000::NE_IO_EXTENT, board_name, 0)) {
        _printk("\0013%s: %s ports %#lx-%#lx are in use\n", board_name, bus, c.base,
                c.base + ne2000::NE_IO_EXTENT - 1);
        return -EBUSY;
    }
    c.dev = __alloc_ei_netdev(0);
    if (!c.dev) {
        __release_region(&ioport_resource, c.base, ne2000::NE_IO_EXTENT);
        return -ENOMEM;
    }
    net_device *dev = c.dev;
    dev->base_addr = c.base;
    dev->irq = int(c.irq);
    ne2000::ne2000_card card{};
    const ne2000::ne2000_probe found = ne2000::ne2000_identify(dev, &card);
    if (found != ne2000::ne2000_probe::found) {
        if (found == ne2000::ne2000_probe::no_signature)
            _printk("\0013%s: no %s card at %#lx: %s (%02x %02x)\n", board_name, bus, c.base,
                    ne_probe_text(found), card.prom_sig[0], card.prom_sig[1]);
        else
            _printk("\0013%s: no %s card at %#lx: %s\n", board_name, bus, c.base, ne_probe_text(found));
        ne_release(c, false, false);
        return -ENODEV;
    }
    ne2000::ne2000_board_setup(dev, board_name, card);
    dev_addr_mod(dev, 0, card.addr, 6);
    ne_join_groups(c, mcast_groups);
    NS8390_init(dev, 0);
    // The library's service takes a sleeping lock: it runs as the line's thread.
    int err = request_threaded_irq(c.irq, nullptr, ei_interrupt, 0, board_name, dev);
    if (err) {
        _printk("\0013%s: %s card at %#lx: irq %u not available (%d)\n", board_name, bus, c.base,
                c.irq, err);
        ne_release(c, false, false);
        return err;
    }
    err = register_netdev(dev);
    if (err) {
        ne_release(c, false, true);
        return err;
    }
    const u8 *a = card.addr;
    _printk("\0016%s: %s at %#lx irq %u, %02x:%02x:%02x:%02x:%02x:%02x (%s, %s)\n", board_name,
            dev->name, c.base, c.irq, a[0], a[1], a[2], a[3], a[4], a[5], bus,
            card.word16 ? "16-bit" : "8-bit");
    return 0;
}

NE_LOCAL int ne_probe_pci(unsigned int bdf, ne_card &c)
{
    u32 bar = pci_conf1_read(bdf, PCI_BASE_ADDRESS_0, 4);
    unsigned int line = pci_conf1_read(bdf, PCI_INTERRUPT_LINE, 1);
    if (!(bar & PCI_BASE_ADDRESS_SPACE_IO) || line == 0 || line >= 16)
        return -ENODEV; // not set up by the firmware
    c.base = bar & ~3u;
    c.irq = line;
    return ne_probe(c, "PCI");
}

// io= and irq= as the user gave them: a port range an ISA board can decode and a line of the
// legacy controllers other than the cascade.
NE_LOCAL int ne_probe_isa(ne_card &c)
{
    if (io == 0) {
        _printk("\0013%s: irq=%d needs io=, the ISA card's base\n", board_name, irq);
        return -EINVAL;
    }
    if (io < 0 || io % ne2000::NE_IO_EXTENT || io + int(ne2000::NE_IO_EXTENT) > ISA_IO_END) {
        _printk("\0013%s: io=%#x is no ISA card's base (a multiple of 0x20 below 0x400)\n",
                board_name, io);
        return -EINVAL;
    }
    if (irq < 3 || irq > 15) {
        _printk("\0013%s: irq=%d: the ISA card at io=%#x needs its line, 3 to 15\n", board_name,
                irq, io);
        return -EINVAL;
    }
    c.base = unsigned(io);
    c.irq = unsigned(irq);
    return ne_probe(c, "ISA");
}

} // namespace

extern "C" {

static int __init ne2000_test_init(void)
{
    int err = 0;
    // A card the user named must be there: the load fails rather than go on without it.
    if (io || irq) {
        err = ne_probe_isa(cards[0]);
        if (err)
            return err;
        card_count = 1;
    }
    for (unsigned int index = 0; card_count < NE_MAX_CARDS; index++) {
        unsigned int bdf;
        if (pci_find_device_bdf(PCI_VENDOR_ID_REALTEK, PCI_DEVICE_ID_RTL8029, index, &bdf) != 0)
            break;
        err = ne_probe_pci(bdf, cards[card_count]);
        if (err)
            break;
        card_count++;
    }
    if (card_count == 0)
        return err ? err : -ENODEV;
    return 0;
}

static void __exit ne2000_test_exit(void)
{
    while (card_count > 0)
        ne_release(cards[--card_count], true, true);
}

} // extern "C"

module_init(ne2000_test_init);
module_exit(ne2000_test_exit);
MODULE_DESCRIPTION("Test board driver for QEMU's NE2000 PCI and ISA cards on the NS8390 core library");
MODULE_AUTHOR("Kavon developers");
