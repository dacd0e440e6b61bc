#include "ne2000_board.h"

#include <kavon/kernel/module_helpers.h>

using namespace ns8390;

namespace ne2000 {
namespace {

// Remote DMA commands (DP8390D data sheet, command register bits RD2..RD0).
constexpr u8 E8390_RREAD = 0x08;
constexpr u8 E8390_RWRITE = 0x10;
constexpr u8 EN0_RSARLO = 0x08;
constexpr u8 EN0_RSARHI = 0x09;
constexpr u8 ENISR_RESET = 0x80;
// A remote write of a whole transmit buffer finishes well inside this many polls.
constexpr int RDC_POLLS = 20000;
constexpr int RESET_POLLS = 2000;

// Helpers are folded into their callers: every function a module keeps must start with the
// branch-target marker, which the compiler gives only to functions whose address may escape.
#define NE_LOCAL [[gnu::always_inline]] inline

NE_LOCAL u8 reg_in(const net_device *dev, unsigned reg) { return io::inb(dev->base_addr + reg); }
NE_LOCAL void reg_out(const net_device *dev, u8 v, unsigned reg) { io::outb(v, dev->base_addr + reg); }

NE_LOCAL void remote_setup(const net_device *dev, unsigned count, unsigned address, u8 direction)
{
    reg_out(dev, CMD_START_PAGE0, E8390_CMD);
    reg_out(dev, u8(count & 0xff), EN0_RCNTLO);
    reg_out(dev, u8(count >> 8), EN0_RCNTHI);
    reg_out(dev, u8(address & 0xff), EN0_RSARLO);
    reg_out(dev, u8(address >> 8), EN0_RSARHI);
    reg_out(dev, u8(direction | E8390_START), E8390_CMD);
}

// Reads count bytes of buffer memory; the chip wraps the address from the ring's stop page to
// its start page. With a word-wide data path the chip moves whole words: an odd count is
// rounded up and the last word's high byte dropped.
NE_LOCAL void remote_read(net_device *dev, unsigned address, u8 *buf, unsigned count, bool words)
{
    if (count == 0)
        return;
    ei_device *ei = netdev_ei(dev);
    ei->dmaing = 1;
    remote_setup(dev, words ? (count + 1) & ~1u : count, address, E8390_RREAD);
    if (words) {
        io::insw(dev->base_addr + NE_DATAPORT, buf, count / 2);
        if (count & 1) {
            u8 last[2];
            io::insw(dev->base_addr + NE_DATAPORT, last, 1);
            buf[count - 1] = last[0];
        }
    } else {
        for (unsigned i = 0; i < count; i++)
            buf[i] = reg_in(dev, NE_DATAPORT);
    }
    reg_out(dev, ENISR_RDC, EN0_ISR);
    ei->dmaing = 0;
}

extern "C" {

static void ne_reset_8390(net_device *dev)
{
    if (!ne2000_reset(dev))
        netdev_warn(dev, "reset not acknowledged\n");
}

static void ne_get_8390_hdr(net_device *dev, e8390_pkt_hdr *hdr, int ring_page)
{
    u8 raw[4];
    remote_read(dev, unsigned(ring_page) << 8, raw, 4, netdev_ei(dev)->word16);
    hdr->status = raw[0];
    hdr->next = raw[1];
    hdr->count = u16(raw[2] | raw[3] << 8);
}

static void ne_block_input(net_device *dev, int count, sk_buff *skb, int ring_offset)
{
    remote_read(dev, unsigned(ring_offset), skb->data, unsigned(count), netdev_ei(dev)->word16);
}

static void ne_block_output(net_device *dev, int count, const unsigned char *buf, int start_page)
{
    ei_device *ei = netdev_ei(dev);
    if (count <= 0)
        return;
    ei->dmaing = 1;
    reg_out(dev, ENISR_RDC, EN0_ISR);
    if (ei->word16) {
        // Whole words: an odd frame goes out with one byte of padding behind it.
        remote_setup(dev, (unsigned(count) + 1) & ~1u, unsigned(start_page) << 8, E8390_RWRITE);
        io::outsw(dev->base_addr + NE_DATAPORT, buf, unsigned(count) / 2);
        if (count & 1) {
            const u8 last[2] = {buf[count - 1], 0};
            io::outsw(dev->base_addr + NE_DATAPORT, last, 1);
        }
    } else {
        remote_setup(dev, unsigned(count), unsigned(start_page) << 8, E8390_RWRITE);
        for (int i = 0; i < count; i++)
            reg_out(dev, buf[i], NE_DATAPORT);
    }
    int polls = 0;
    while (!(reg_in(dev, EN0_ISR) & ENISR_RDC) && ++polls < RDC_POLLS)
        udelay(1);
    if (polls == RDC_POLLS)
        netdev_warn(dev, "timeout waiting for Tx RDC\n");
    reg_out(dev, ENISR_RDC, EN0_ISR);
    ei->dmaing = 0;
}

} // extern "C"

} // namespace

bool ne2000_reset(net_device *dev)
{
    reg_out(dev, reg_in(dev, NE_RESET), NE_RESET);
    int polls = 0;
    while (!(reg_in(dev, EN0_ISR) & ENISR_RESET) && ++polls < RESET_POLLS)
        udelay(10);
    reg_out(dev, ENISR_RESET, EN0_ISR);
    return polls < RESET_POLLS;
}

ne2000_probe ne2000_identify(net_device *dev, ne2000_card *card)
{
    // An empty bus reads all ones, and so would the reset status: the command register must
    // answer first. Stopped, remote DMA aborted, on page 0 and then on page 1: the chip holds
    // both (the transmit bit reads back only while a transmission runs, and stopped there is
    // none).
    if (reg_in(dev, E8390_CMD) == 0xff)
        return ne2000_probe::no_chip;
    const u8 probe_cmds[] = {CMD_STOP_PAGE1, CMD_STOP_PAGE0};
    for (u8 cmd : probe_cmds) {
        reg_out(dev, cmd, E8390_CMD);
        if (reg_in(dev, E8390_CMD) != cmd)
            return ne2000_probe::no_chip;
    }
    if (!ne2000_reset(dev))
        return ne2000_probe::no_reset;
    // The PROM answers only after the chip is stopped with an 8-bit data path.
    reg_out(dev, CMD_STOP_PAGE0, E8390_CMD);
    reg_out(dev, ENDCFG_8BIT, EN0_DCFG);
    reg_out(dev, 0, EN0_IMR);
    reg_out(dev, 0xff, EN0_ISR);
    u8 prom[32];
    remote_read(dev, 0, prom, sizeof prom, false);
    // The remote read started the chip; nothing is set up for it to receive into yet.
    reg_out(dev, CMD_STOP_PAGE0, E8390_CMD);
    bool doubled = true;
    for (unsigned i = 0; i < sizeof prom; i += 2)
        doubled = doubled && prom[i] == prom[i + 1];
    const unsigned step = doubled ? 2 : 1;
    card->word16 = doubled;
    for (unsigned i = 0; i < 6; i++)
        card->addr[i] = prom[step * i];
    card->prom_sig[0] = prom[step * 14];
    card->prom_sig[1] = prom[step * 15];
    if (card->prom_sig[0] != 0x57 || card->prom_sig[1] != 0x57)
        return ne2000_probe::no_signature;
    return ne2000_probe::found;
}

void ne2000_board_setup(net_device *dev, const char *name, const ne2000_card &card)
{
    ne2000_board_init(dev, name, card.word16);
    if (!card.word16) {
        ei_device *ei = netdev_ei(dev);
        ei->tx_start_page = NE1SM_START_PG;
        ei->rx_start_page = NE1SM_START_PG + TX_PAGES;
        ei->stop_page = NE1SM_STOP_PG;
    }
}

void ne2000_board_init(net_device *dev, const char *name, bool word16)
{
    ei_device *ei = netdev_ei(dev);
    ei->name = name;
    ei->reset_8390 = ne_reset_8390;
    ei->get_8390_hdr = ne_get_8390_hdr;
    ei->block_input = ne_block_input;
    ei->block_output = ne_block_output;
    ei->tx_start_page = NE_TX_START_PG;
    ei->rx_start_page = NE_RX_START_PG;
    ei->stop_page = NESM_STOP_PG;
    ei->word16 = word16;
}

} // namespace ne2000
