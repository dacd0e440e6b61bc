// A test board driver for QEMU's NE2000 PCI cards (ne2k_pci): finds up to two cards by their
// PCI ids, takes their I/O range and interrupt line from configuration space, and hands each to
// the NS8390 core library as an Ethernet device.
#include "ne2000_board.h"

#include <kavon/kernel/module_helpers.h>
#include <kavon/module/module.h>

extern "C" {
static int mcast_groups;
module_param(mcast_groups, int, 0444);
MODULE_PARM_DESC(mcast_groups, "Multicast groups each card joins (at most 4)");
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

NE_LOCAL int ne_probe(unsigned int bdf, ne_card &c)
{
    u32 bar = pci_conf1_read(bdf, PCI_BASE_ADDRESS_0, 4);
    unsigned int irq = pci_conf1_read(bdf, PCI_INTERRUPT_LINE, 1);
    if (!(bar & PCI_BASE_ADDRESS_SPACE_IO) || irq == 0 || irq >= 16)
        return -ENODEV; // not set up by the firmware
    c.base = bar & ~3u;
    c.irq = irq;
    if (!__request_region(&ioport_resource, c.base, ne2000::NE_IO_EXTENT, board_name, 0))
        return -EBUSY;
    c.dev = __alloc_ei_netdev(0);
    if (!c.dev) {
        __release_region(&ioport_resource, c.base, ne2000::NE_IO_EXTENT);
        return -ENOMEM;
    }
    net_device *dev = c.dev;
    dev->base_addr = c.base;
    dev->irq = int(irq);
    ne2000::ne2000_board_init(dev, board_name, true); // the card's data port is word-wide
    if (!ne2000::ne2000_reset(dev)) {
        ne_release(c, false, false);
        return -ENODEV;
    }
    u8 addr[6];
    ne2000::ne2000_read_prom(dev, addr);
    dev_addr_mod(dev, 0, addr, 6);
    ne_join_groups(c, mcast_groups);
    NS8390_init(dev, 0);
    // The library's service takes a sleeping lock: it runs as the line's thread.
    int err = request_threaded_irq(irq, nullptr, ei_interrupt, 0, board_name, dev);
    if (err) {
        ne_release(c, false, false);
        return err;
    }
    err = register_netdev(dev);
    if (err) {
        ne_release(c, false, true);
        return err;
    }
    _printk("\0016%s: %s at %#lx irq %u, %02x:%02x:%02x:%02x:%02x:%02x\n", board_name, dev->name, c.base,
            irq, addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
    return 0;
}

} // namespace

extern "C" {

static int __init ne2000_test_init(void)
{
    int err = 0;
    for (unsigned int index = 0; card_count < NE_MAX_CARDS; index++) {
        unsigned int bdf;
        if (pci_find_device_bdf(PCI_VENDOR_ID_REALTEK, PCI_DEVICE_ID_RTL8029, index, &bdf) != 0)
            break;
        err = ne_probe(bdf, cards[card_count]);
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
MODULE_DESCRIPTION("Test board driver for QEMU's NE2000 PCI cards on the NS8390 core library");
MODULE_AUTHOR("Kavon developers");
