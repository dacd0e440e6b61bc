// The NS8390 core library: chip (re)initialisation, receive mode and multicast filter, the two
// transmit buffers, the receive-ring walk, overrun recovery, the interrupt service and the
// statistics. Board drivers supply register base, buffer-memory access and reset.
//
// Locking: page_lock guards the command register's page selection and the transmit state (tx1,
// tx2, lasttx, txing, irqlock). It is a sleeping lock in this kernel core, taken from process
// context and from the line's handler thread alike. Every path that selects page 1 returns the
// chip to page 0 before it lets go of the lock.
#include "8390.h"

#include <kavon/kernel/module_helpers.h>
#include <kavon/module/module.h>

using namespace ns8390;

#if defined(KAVON_HOSTED)
// Host tests have no patching code to switch sites on, so every debug message goes straight to
// the service (the descriptor still carries its site).
#define ei_dbg(dev, fmt, ...)                                                                      \
    do {                                                                                           \
        KAVON_DDEBUG_DESCRIPTOR(kavon_ddebug_site, fmt);                                           \
        __dynamic_netdev_dbg(&kavon_ddebug_site, dev, fmt, ##__VA_ARGS__);                        \
    } while (0)
#else
#define ei_dbg(dev, fmt, ...) netdev_dbg(dev, fmt, ##__VA_ARGS__)
#endif

static int msg_enable;
module_param(msg_enable, int, 0444);
MODULE_PARM_DESC(msg_enable, "Debug message level (see kavon/netdevice for bitmap)");
MODULE_DESCRIPTION("National Semiconductor 8390 core driver");

extern "C" {

// Every function of a module starts with a branch-target marker and its tracing call, which the
// compiler emits only for functions whose address may escape; the library's helpers are folded
// into the entry points that use them instead.
#define EI_LOCAL static inline __attribute__((always_inline))

// Devices set up with the driver message class on; the banner goes out with the first.
static int version_printed;
static const char version[] = "8390:v1.10cvs 9/23/94 Kavon developers (devel@kavon.invalid)\n";

// The message mask of a device when nothing else asked for one.
static constexpr u32 EI_DEFAULT_MSG = (1u << NETIF_MSG_DRV_BIT) | (1u << NETIF_MSG_PROBE_BIT) |
                                      (1u << NETIF_MSG_RX_ERR_BIT) | (1u << NETIF_MSG_TX_ERR_BIT);
// Transmit watchdog when the board set none: 200 ms at this kernel core's tick rate.
static constexpr int EI_TX_TIMEOUT = 50;
// Bounds on the time spent with page_lock held in the interrupt service.
static constexpr int EI_MAX_RX_FRAMES = 9;
static constexpr int EI_MAX_SERVICE = 12; // rounds + 1
// Frame lengths the ring may hold, header excluded.
static constexpr int EI_MIN_RX_LEN = 60;
static constexpr int EI_MAX_RX_LEN = 1518;

EI_LOCAL u8 ei_inb(const net_device *dev, u8 reg) { return io::inb(dev->base_addr + reg); }
EI_LOCAL void ei_outb(const net_device *dev, u8 value, u8 reg) { io::outb(value, dev->base_addr + reg); }

EI_LOCAL bool ei_msg(const ei_device *ei, netif_msg_bit bit) { return netif_msg_on(ei->msg_enable, bit); }

// The ring page before `page`, inside the ring: the boundary register must stay within the ring,
// or the chip stops detecting that it is about to overwrite frames not yet read.
EI_LOCAL u8 ei_ring_prev(const ei_device *ei, u8 page)
{
    return page == ei->rx_start_page ? u8(ei->stop_page - 1) : u8(page - 1);
}

// Queue 0 stopped by the driver: the watchdog measures from the stop.
EI_LOCAL void ei_stop_queue(net_device *dev)
{
    netdev_get_tx_queue0(dev)->trans_start = jiffies;
    netif_stop_queue(dev);
}

EI_LOCAL void ei_fill_bytes(u8 *dst, u8 value, int n)
{
    for (int i = 0; i < n; i++)
        dst[i] = value;
}

// ---- Message level and allocation

EI_LOCAL u32 ei_msg_level(int v)
{
    if (v < 0 || v > 31)
        return EI_DEFAULT_MSG;
    if (v == 0)
        return 0;
    return (1u << v) - 1;
}

static void ethdev_setup(net_device *dev)
{
    ei_device *ei = netdev_ei(dev);
    ether_setup(dev);
    spin_lock_init(&ei->page_lock);
    ei->msg_enable = ei_msg_level(msg_enable);
    if (ei_msg(ei, NETIF_MSG_DRV_BIT) && version_printed++ == 0)
        _printk("\0016%s", version);
}

net_device *__alloc_ei_netdev(int size)
{
    net_device *dev = alloc_netdev_mqs(size + int(sizeof(ei_device)), "eth%d", 0, ethdev_setup, 1, 1);
    if (dev)
        dev->netdev_ops = &ei_netdev_ops;
    return dev;
}
EXPORT_SYMBOL(__alloc_ei_netdev);

// ---- Receive mode and multicast filter

// The chip hashes a destination by the top 6 bits of its Ethernet CRC-32 (most significant bit
// first): bits 5-3 pick the filter byte, bits 2-0 the bit in it.
EI_LOCAL void make_mc_bits(u8 *bits, net_device *dev)
{
    const list_head *head = &dev->mc.list;
    for (const list_head *p = head->next; p != head; p = p->next) {
        const auto *ha = reinterpret_cast<const netdev_hw_addr *>(p);
        u32 crc = crc32_le(0xFFFFFFFF, ha->addr, 6);
        u32 v = ((u32(byte_rev_table[crc & 0xff]) << 8) | byte_rev_table[(crc >> 8) & 0xff]) << 16;
        bits[v >> 29] |= u8(1u << ((v >> 26) & 7));
    }
}

// Caller holds page_lock or owns the chip.
EI_LOCAL void do_set_multicast_list(net_device *dev)
{
    ei_device *ei = netdev_ei(dev);
    if (dev->flags & (IFF_PROMISC | IFF_ALLMULTI)) {
        ei_fill_bytes(ei->mcfilter, 0xff, 8);
    } else {
        ei_fill_bytes(ei->mcfilter, 0, 8);
        if (dev->mc.count != 0)
            make_mc_bits(ei->mcfilter, dev);
    }
    // A running chip keeps taking broadcasts only while its filter is half loaded.
    if (netif_running(dev))
        ei_outb(dev, E8390_RXCONFIG_BROADCAST, EN0_RXCR);
    ei_outb(dev, CMD_PAGE1, E8390_CMD);
    for (int i = 0; i < 8; i++)
        ei_outb(dev, ei->mcfilter[i], u8(EN1_MULT + i));
    ei_outb(dev, CMD_PAGE0, E8390_CMD);

    if (dev->flags & IFF_PROMISC)
        ei_outb(dev, E8390_RXCONFIG_PROMISC, EN0_RXCR);
    else if ((dev->flags & IFF_ALLMULTI) || dev->mc.count != 0)
        ei_outb(dev, E8390_RXCONFIG_MULTICAST, EN0_RXCR);
    else
        ei_outb(dev, E8390_RXCONFIG_BROADCAST, EN0_RXCR);
}

void ei_set_multicast_list(net_device *dev)
{
    ei_device *ei = netdev_ei(dev);
    spin_lock(&ei->page_lock);
    do_set_multicast_list(dev);
    spin_unlock(&ei->page_lock);
}
EXPORT_SYMBOL(ei_set_multicast_list);

// ---- Chip initialisation

// Leaves the chip stopped, in monitor mode and loopback with every interrupt masked; with
// startp it is then started with broadcast reception and the multicast filter. Caller holds
// page_lock or owns the chip.
EI_LOCAL void __NS8390_init(net_device *dev, int startp)
{
    ei_device *ei = netdev_ei(dev);
    u8 dcfg = ei->word16 ? u8(ENDCFG_WORD | (ei->bigendian ? ENDCFG_BOS : 0)) : ENDCFG_8BIT;

    ei_outb(dev, CMD_STOP_PAGE0, E8390_CMD);
    ei_outb(dev, dcfg, EN0_DCFG);
    ei_outb(dev, 0, EN0_RCNTLO);
    ei_outb(dev, 0, EN0_RCNTHI);
    ei_outb(dev, E8390_RXOFF, EN0_RXCR);
    ei_outb(dev, E8390_TXOFF, EN0_TXCR);
    ei_outb(dev, ei->tx_start_page, EN0_TPSR);
    ei->tx1 = ei->tx2 = 0;
    ei_outb(dev, ei->rx_start_page, EN0_STARTPG);
    ei_outb(dev, u8(ei->stop_page - 1), EN0_BOUNDARY);
    ei->current_page = ei->rx_start_page;
    ei_outb(dev, ei->stop_page, EN0_STOPPG);
    ei_outb(dev, 0xff, EN0_ISR);
    ei_outb(dev, 0, EN0_IMR);

    ei_outb(dev, CMD_STOP_PAGE1, E8390_CMD);
    for (int i = 0; i < 6; i++) {
        ei_outb(dev, dev->dev_addr[i], u8(EN1_PHYS + i));
        if (ei_msg(ei, NETIF_MSG_PROBE_BIT) && ei_inb(dev, u8(EN1_PHYS + i)) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", i);
    }
    ei_outb(dev, ei->rx_start_page, EN1_CURPAG);
    ei_outb(dev, CMD_STOP_PAGE0, E8390_CMD);

    ei->txing = 0;
    ei->tx1 = ei->tx2 = 0;
    if (!startp)
        return;
    ei_outb(dev, 0xff, EN0_ISR);
    ei_outb(dev, ENISR_ALL, EN0_IMR);
    ei_outb(dev, CMD_START_PAGE0, E8390_CMD);
    ei_outb(dev, E8390_TXCONFIG, EN0_TXCR);
    ei_outb(dev, E8390_RXCONFIG_BROADCAST, EN0_RXCR);
    do_set_multicast_list(dev);
}

void NS8390_init(net_device *dev, int startp)
{
    __NS8390_init(dev, startp);
}
EXPORT_SYMBOL(NS8390_init);

// ---- Open, close, statistics

int ei_open(net_device *dev)
{
    ei_device *ei = netdev_ei(dev);
    if (int(dev->watchdog_timeo) <= 0)
        dev->watchdog_timeo = EI_TX_TIMEOUT;
    spin_lock(&ei->page_lock);
    __NS8390_init(dev, 1);
    netif_start_queue(dev);
    spin_unlock(&ei->page_lock);
    ei->irqlock = 0;
    return 0;
}
EXPORT_SYMBOL(ei_open);

int ei_close(net_device *dev)
{
    ei_device *ei = netdev_ei(dev);
    spin_lock(&ei->page_lock);
    __NS8390_init(dev, 0);
    spin_unlock(&ei->page_lock);
    ei_stop_queue(dev);
    return 0;
}
EXPORT_SYMBOL(ei_close);

// The tally counters clear when read, so each read is the count since the previous one.
// Caller holds page_lock, page 0 selected.
EI_LOCAL void ei_add_counters(net_device *dev)
{
    dev->stats.rx_frame_errors += ei_inb(dev, EN0_COUNTER0);
    dev->stats.rx_crc_errors += ei_inb(dev, EN0_COUNTER1);
    dev->stats.rx_missed_errors += ei_inb(dev, EN0_COUNTER2);
}

net_device_stats *ei_get_stats(net_device *dev)
{
    ei_device *ei = netdev_ei(dev);
    // A stopped chip may be powered down or absent: leave its registers alone.
    if (!netif_running(dev))
        return &dev->stats;
    spin_lock(&ei->page_lock);
    ei_add_counters(dev);
    spin_unlock(&ei->page_lock);
    return &dev->stats;
}
EXPORT_SYMBOL(ei_get_stats);

// ---- Transmit

// Starts the chip on a loaded buffer. Caller holds page_lock (or runs the interrupt service).
EI_LOCAL void trigger_send(net_device *dev, unsigned int length, int start_page)
{
    ei_outb(dev, CMD_PAGE0, E8390_CMD);
    if (ei_inb(dev, E8390_CMD) & E8390_TRANS) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    ei_outb(dev, u8(length & 0xff), EN0_TCNTLO);
    ei_outb(dev, u8(length >> 8), EN0_TCNTHI);
    ei_outb(dev, u8(start_page), EN0_TPSR);
    ei_outb(dev, CMD_TRANSMIT, E8390_CMD);
}

EI_LOCAL netdev_tx_t __ei_start_xmit(sk_buff *skb, net_device *dev)
{
    ei_device *ei = netdev_ei(dev);
    int length = int(skb->len);
    int send_length = length < ETH_ZLEN ? ETH_ZLEN : length;
    const u8 *data = skb->data;
    // Short frames are padded here rather than in the buffer, which may be shared.
    u8 scratch[ETH_ZLEN];
    if (length < ETH_ZLEN) {
        ei_fill_bytes(scratch, 0, ETH_ZLEN);
        for (int i = 0; i < length; i++)
            scratch[i] = data[i];
        data = scratch;
    }

    // block_output may be slow on programmed-I/O boards: mask the chip and the line for the copy,
    // so that an interrupt arriving in the window is seen as spurious.
    spin_lock(&ei->page_lock);
    ei_outb(dev, 0, EN0_IMR);
    spin_unlock(&ei->page_lock);
    disable_irq_nosync(unsigned(dev->irq));
    spin_lock(&ei->page_lock);
    ei->irqlock = 1;

    int output_page;
    if (ei->tx1 == 0) {
        output_page = ei->tx_start_page;
        ei->tx1 = s16(send_length);
        if (ei_msg(ei, NETIF_MSG_TX_QUEUED_BIT) && ei->tx2 > 0)
            ei_dbg(dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei->tx2, ei->lasttx, ei->txing);
    } else if (ei->tx2 == 0) {
        output_page = ei->tx_start_page + TX_BUFFER_PAGES;
        ei->tx2 = s16(send_length);
        if (ei_msg(ei, NETIF_MSG_TX_QUEUED_BIT) && ei->tx1 > 0)
            ei_dbg(dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei->tx1, ei->lasttx, ei->txing);
    } else {
        if (ei_msg(ei, NETIF_MSG_TX_ERR_BIT))
            ei_dbg(dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1, ei->tx2, ei->lasttx);
        ei->irqlock = 0;
        ei_stop_queue(dev);
        ei_outb(dev, ENISR_ALL, EN0_IMR);
        spin_unlock(&ei->page_lock);
        enable_irq(unsigned(dev->irq));
        dev->stats.tx_errors++;
        return NETDEV_TX_BUSY;
    }

    ei->block_output(dev, send_length, data, output_page);

    if (!ei->txing) {
        ei->txing = 1;
        trigger_send(dev, unsigned(send_length), output_page);
        if (output_page == ei->tx_start_page) {
            ei->tx1 = -1;
            ei->lasttx = -1;
        } else {
            ei->tx2 = -1;
            ei->lasttx = -2;
        }
    } else {
        ei->txqueue++;
    }

    if (ei->tx1 && ei->tx2)
        ei_stop_queue(dev);
    else
        netif_start_queue(dev);

    ei->irqlock = 0;
    ei_outb(dev, ENISR_ALL, EN0_IMR);
    spin_unlock(&ei->page_lock);
    enable_irq(unsigned(dev->irq));

    skb_clone_tx_timestamp(skb);
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
    dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
    dev->stats.tx_bytes += unsigned(send_length);
    return NETDEV_TX_OK;
}

netdev_tx_t ei_start_xmit(sk_buff *skb, net_device *dev)
{
    return __ei_start_xmit(skb, dev);
}
EXPORT_SYMBOL(ei_start_xmit);

EI_LOCAL void ei_txq_trans_update(net_device *dev)
{
    netdev_queue *q = netdev_get_tx_queue0(dev);
    unsigned long now = jiffies;
    if (q->trans_start != now)
        q->trans_start = now;
}

// A transmission ended (sent or given up): free its buffer, start the other one if it is
// loaded, count. Runs in the interrupt service under page_lock.
EI_LOCAL void ei_tx_intr(net_device *dev)
{
    ei_device *ei = netdev_ei(dev);
    u8 status = ei_inb(dev, EN0_TSR);
    ei_outb(dev, ENISR_TX, EN0_ISR);
    ei->txqueue--;

    if (ei->tx1 < 0) {
        if (ei->lasttx != 1 && ei->lasttx != -1)
            _printk("\0013%s: bogus last_tx_buffer %d, tx1=%d\n", ei->name, ei->lasttx, ei->tx1);
        ei->tx1 = 0;
        if (ei->tx2 > 0) {
            ei->txing = 1;
            trigger_send(dev, unsigned(ei->tx2), ei->tx_start_page + TX_BUFFER_PAGES);
            ei_txq_trans_update(dev);
            ei->tx2 = -1;
            ei->lasttx = 2;
        } else {
            ei->lasttx = 20;
            ei->txing = 0;
        }
    } else if (ei->tx2 < 0) {
        if (ei->lasttx != 2 && ei->lasttx != -2)
            _printk("\0013%s: bogus last_tx_buffer %d, tx2=%d\n", ei->name, ei->lasttx, ei->tx2);
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            ei->txing = 1;
            trigger_send(dev, unsigned(ei->tx1), ei->tx_start_page);
            ei_txq_trans_update(dev);
            ei->tx1 = -1;
            ei->lasttx = 1;
        } else {
            ei->lasttx = 10;
            ei->txing = 0;
        }
    }

    if (status & ENTSR_COL)
        dev->stats.collisions++;
    if (status & ENTSR_PTX) {
        dev->stats.tx_packets++;
    } else {
        dev->stats.tx_errors++;
        if (status & ENTSR_ABT) {
            dev->stats.tx_aborted_errors++;
            dev->stats.collisions += 16;
        }
        if (status & ENTSR_CRS)
            dev->stats.tx_carrier_errors++;
        if (status & ENTSR_FU)
            dev->stats.tx_fifo_errors++;
        if (status & ENTSR_CDH)
            dev->stats.tx_heartbeat_errors++;
        if (status & ENTSR_OWC)
            dev->stats.tx_window_errors++;
    }
    netif_wake_queue(dev);
}

// A transmit error interrupt. Aborted and underrun frames are finished (their buffer freed);
// for the other errors the buffer stays marked as being sent until the completion interrupt.
EI_LOCAL void ei_tx_err(net_device *dev)
{
    u8 txsr = ei_inb(dev, EN0_TSR);
    ei_outb(dev, ENISR_TX_ERR, EN0_ISR);
    if (txsr & (ENTSR_ABT | ENTSR_FU)) {
        ei_tx_intr(dev);
        return;
    }
    dev->stats.tx_errors++;
    if (txsr & ENTSR_CRS)
        dev->stats.tx_carrier_errors++;
    if (txsr & ENTSR_CDH)
        dev->stats.tx_heartbeat_errors++;
    if (txsr & ENTSR_OWC)
        dev->stats.tx_window_errors++;
}

EI_LOCAL void __ei_tx_timeout(net_device *dev, unsigned int /*txqueue*/)
{
    ei_device *ei = netdev_ei(dev);
    unsigned long now = jiffies;
    unsigned long last = dev_trans_start(dev);
    dev->stats.tx_errors++;

    spin_lock(&ei->page_lock);
    u8 txsr = ei_inb(dev, EN0_TSR);
    u8 isr = ei_inb(dev, EN0_ISR);
    spin_unlock(&ei->page_lock);

    ei_dbg(dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
           (txsr & ENTSR_ABT) ? "excess collisions." : (isr ? "lost interrupt?" : "cable problem?"),
           txsr, isr, int(now - last));

    // Nothing ever went out and nothing is pending: try the other transceiver.
    if (!isr && !dev->stats.tx_packets)
        ei->interface_num ^= 1;

    disable_irq_nosync(unsigned(dev->irq));
    spin_lock(&ei->page_lock);
    ei->reset_8390(dev);
    __NS8390_init(dev, 1);
    spin_unlock(&ei->page_lock);
    enable_irq(unsigned(dev->irq));
    netif_wake_queue(dev);
}

void ei_tx_timeout(net_device *dev, unsigned int txqueue)
{
    __ei_tx_timeout(dev, txqueue);
}
EXPORT_SYMBOL(ei_tx_timeout);

// ---- Receive

// Walks the ring from the boundary to the chip's write page, at most EI_MAX_RX_FRAMES frames.
// Caller holds page_lock.
EI_LOCAL void ei_receive(net_device *dev)
{
    ei_device *ei = netdev_ei(dev);
    const int num_rx_pages = ei->stop_page - ei->rx_start_page;

    for (int rx_pkt_count = 0; rx_pkt_count < EI_MAX_RX_FRAMES; rx_pkt_count++) {
        ei_outb(dev, CMD_PAGE1, E8390_CMD);
        u8 rxing_page = ei_inb(dev, EN1_CURPAG);
        ei_outb(dev, CMD_PAGE0, E8390_CMD);
        u8 this_frame = u8(ei_inb(dev, EN0_BOUNDARY) + 1);
        if (this_frame >= ei->stop_page)
            this_frame = ei->rx_start_page;

        if (ei_msg(ei, NETIF_MSG_RX_STATUS_BIT) && this_frame != ei->current_page &&
            (this_frame != 0x0 || rxing_page != 0xff))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame, ei->current_page);

        if (this_frame == rxing_page) // the ring is empty
            break;

        e8390_pkt_hdr rx_frame;
        ei->get_8390_hdr(dev, &rx_frame, this_frame);
        const int pkt_len = rx_frame.count - int(sizeof(rx_frame));
        const int next_frame = u8(this_frame + 1 + (rx_frame.count >> 8));

        // The header's next page must lie where the length puts it (one page of slack, and the
        // ring's wrap); anything else means the ring position is lost.
        if (rx_frame.next != next_frame && rx_frame.next != next_frame + 1 &&
            rx_frame.next != next_frame - num_rx_pages && rx_frame.next != next_frame + 1 - num_rx_pages) {
            ei->current_page = rxing_page;
            ei_outb(dev, ei_ring_prev(ei, rxing_page), EN0_BOUNDARY);
            dev->stats.rx_errors++;
            continue;
        }

        if (pkt_len < EI_MIN_RX_LEN || pkt_len > EI_MAX_RX_LEN) {
            if (ei_msg(ei, NETIF_MSG_RX_STATUS_BIT))
                ei_dbg(dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", rx_frame.count,
                       rx_frame.status, rx_frame.next);
            dev->stats.rx_errors++;
            dev->stats.rx_length_errors++;
        } else if ((rx_frame.status & 0x0f) == ENRSR_RXOK) {
            sk_buff *skb = __netdev_alloc_skb(dev, unsigned(pkt_len + 2), GFP_ATOMIC);
            if (!skb) {
                if (ei_msg(ei, NETIF_MSG_RX_ERR_BIT))
                    netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", pkt_len);
                dev->stats.rx_dropped++;
                break; // the frame stays in the ring for the next interrupt
            }
            // Two bytes in front put the IP header after the 14-byte Ethernet header on a
            // 4-byte boundary.
            skb->data += 2;
            skb->tail += 2;
            skb_put(skb, unsigned(pkt_len));
            ei->block_input(dev, pkt_len, skb, u16((this_frame << 8) + sizeof(rx_frame)));
            skb->protocol = eth_type_trans(skb, dev);
            if (!skb_defer_rx_timestamp(skb))
                netif_rx(skb);
            dev->stats.rx_packets++;
            dev->stats.rx_bytes += unsigned(pkt_len);
            if (rx_frame.status & ENRSR_PHY)
                dev->stats.multicast++;
        } else {
            if (ei_msg(ei, NETIF_MSG_RX_ERR_BIT))
                netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", rx_frame.status,
                           rx_frame.next, rx_frame.count);
            dev->stats.rx_errors++;
            if (rx_frame.status & ENRSR_FO)
                dev->stats.rx_fifo_errors++;
        }

        u8 next = rx_frame.next;
        if (next >= ei->stop_page) {
            netdev_notice(dev, "next frame inconsistency, %#2x\n", next);
            next = ei->rx_start_page;
        }
        ei->current_page = next;
        ei_outb(dev, ei_ring_prev(ei, next), EN0_BOUNDARY);
    }

    ei_outb(dev, ENISR_RX | ENISR_RX_ERR, EN0_ISR);
}

// The ring filled up: stop the chip, drain the ring with the transmitter in loopback, restart,
// and repeat a transmission the stop cut short. Runs in the interrupt service under page_lock.
EI_LOCAL void ei_rx_overrun(net_device *dev)
{
    ei_device *ei = netdev_ei(dev);
    bool was_txing = ei_inb(dev, E8390_CMD) & E8390_TRANS;
    bool must_resend = false;

    ei_outb(dev, CMD_STOP_PAGE0, E8390_CMD);
    if (ei_msg(ei, NETIF_MSG_RX_ERR_BIT))
        ei_dbg(dev, "Receiver overrun\n");
    dev->stats.rx_over_errors++;

    // The chip needs up to a frame's time (1.6 ms at 10 Mbit/s) to come to rest; the data sheet
    // asks for at least that before the remote byte count is cleared.
    for (int i = 0; i < 10; i++)
        udelay(1000);
    ei_outb(dev, 0, EN0_RCNTLO);
    ei_outb(dev, 0, EN0_RCNTHI);

    if (was_txing && !(ei_inb(dev, EN0_ISR) & (ENISR_TX | ENISR_TX_ERR)))
        must_resend = true;

    ei_outb(dev, E8390_TXOFF, EN0_TXCR);
    ei_outb(dev, CMD_START_PAGE0, E8390_CMD);
    ei_receive(dev);
    ei_outb(dev, ENISR_OVER, EN0_ISR);
    ei_outb(dev, E8390_TXCONFIG, EN0_TXCR);
    if (must_resend)
        ei_outb(dev, CMD_TRANSMIT, E8390_CMD);
}

// ---- Interrupt service

EI_LOCAL irqreturn_t __ei_interrupt(net_device *dev)
{
    ei_device *ei = netdev_ei(dev);

    spin_lock(&ei->page_lock);
    if (ei->irqlock) {
        // The transmit path masked the chip; this interrupt is not ours to serve.
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n",
                   ei_inb(dev, EN0_ISR), ei_inb(dev, EN0_IMR));
        spin_unlock(&ei->page_lock);
        return IRQ_NONE;
    }

    ei_outb(dev, CMD_PAGE0, E8390_CMD);
    if (ei_msg(ei, NETIF_MSG_INTR_BIT))
        ei_dbg(dev, "interrupt(isr=%#2.2x)\n", ei_inb(dev, EN0_ISR));

    u8 status = ei_inb(dev, EN0_ISR);
    if (status == 0) {
        spin_unlock(&ei->page_lock);
        return IRQ_NONE;
    }

    for (int rounds = 1;;) {
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            ei_outb(dev, status, EN0_ISR);
            break;
        }
        if (status & ENISR_OVER)
            ei_rx_overrun(dev);
        else if (status & (ENISR_RX | ENISR_RX_ERR))
            ei_receive(dev);
        if (status & ENISR_TX)
            ei_tx_intr(dev);
        else if (status & ENISR_TX_ERR)
            ei_tx_err(dev);
        if (status & ENISR_COUNTERS) {
            ei_add_counters(dev);
            ei_outb(dev, ENISR_COUNTERS, EN0_ISR);
        }
        if (status & ENISR_RDC)
            ei_outb(dev, ENISR_RDC, EN0_ISR);

        ei_outb(dev, CMD_START_PAGE0, E8390_CMD);
        status = ei_inb(dev, EN0_ISR);
        if (status == 0)
            break;
        if (++rounds == EI_MAX_SERVICE) {
            // Work is left for the next interrupt. Only with the interrupt class on is it
            // reported and acknowledged (0xff usually means the card is gone).
            if (ei_msg(ei, NETIF_MSG_INTR_BIT)) {
                ei_outb(dev, CMD_START_PAGE0, E8390_CMD);
                if (status != 0xff)
                    netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", status);
                ei_outb(dev, ENISR_ALL, EN0_ISR);
            }
            break;
        }
    }
    spin_unlock(&ei->page_lock);
    return IRQ_HANDLED;
}

irqreturn_t ei_interrupt(int /*irq*/, void *dev_id)
{
    return __ei_interrupt(static_cast<net_device *>(dev_id));
}
EXPORT_SYMBOL(ei_interrupt);

void ei_poll(net_device *dev)
{
    disable_irq(unsigned(dev->irq));
    ei_interrupt(dev->irq, dev);
    enable_irq(unsigned(dev->irq));
}
EXPORT_SYMBOL(ei_poll);

const net_device_ops ei_netdev_ops = {
    .ndo_init = nullptr,
    .ndo_uninit = nullptr,
    .ndo_open = ei_open,
    .ndo_stop = ei_close,
    .ndo_start_xmit = ei_start_xmit,
    .ndo_set_rx_mode = ei_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = ei_tx_timeout,
    .ndo_get_stats64 = nullptr,
    .ndo_get_stats = ei_get_stats,
    .ndo_poll_controller = ei_poll,
    .ndo_change_carrier = nullptr,
};
EXPORT_SYMBOL(ei_netdev_ops);

// ---- Module entry points: the library keeps no list of devices, so there is nothing to undo.

static int __init ns8390_module_init(void)
{
    return 0;
}

static void __exit ns8390_module_exit(void)
{
}

} // extern "C"

module_init(ns8390_module_init);
module_exit(ns8390_module_exit);
