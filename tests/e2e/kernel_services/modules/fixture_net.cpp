// A fixture network driver: one Ethernet device that loops every transmitted frame back as a
// received one, can stall its queue after a number of frames (so that the watchdog's time-out
// call recovers it), and offers the link kind "fixlink" whose address attribute it validates.
#include <kavon/module/module.h>

#include <kavon/kernel/module_helpers.h>

// Registers one Ethernet device and one link kind, which share setup and transmit code but differ
// in ownership. Transmit copies the frame into a fresh buffer and hands that to the receive path,
// then frees the original. Only the device made at load has a private area, so only it counts
// frames and can stall; the time-out handler clears that count and wakes the queue.
static int stall_after = 0;
module_param(stall_after, int, 0444);
MODULE_PARM_DESC(stall_after, "Stop the queue after this many frames (0: never)");

struct fixnet_priv {
    unsigned sent;
    unsigned timeouts;
};

static void copy_bytes(u8 *dst, const u8 *src, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        dst[i] = src[i];
}

// Devices of the link kind have no private area (link creation asks for none).
static fixnet_priv *priv_of(net_device *dev)
{
    // Callers must check for null before they touch the counters.
    return dev->rtnl_link_ops ? nullptr : static_cast<fixnet_priv *>(netdev_priv(dev));
}

static netdev_tx_t fixnet_xmit(sk_buff *skb, net_device *dev)
{
    fixnet_priv *p = priv_of(dev);
    dev->stats.tx_packets++;
    dev->stats.tx_bytes += skb->len;
    // Two spare bytes shift the frame so that the data after its 14-byte Ethernet header starts 16
    // bytes in.
    sk_buff *rx = __netdev_alloc_skb(dev, skb->len + 2, GFP_ATOMIC);
    if (rx) {
        rx->data += 2;
        rx->tail += 2;
        copy_bytes(static_cast<u8 *>(skb_put(rx, skb->len)), skb->data, skb->len);
        rx->protocol = eth_type_trans(rx, dev);
        // A true result means the time-stamping code has taken the buffer, so it must not be
        // queued again here.
        if (!skb_defer_rx_timestamp(rx))
            netif_rx(rx);
        dev->stats.rx_packets++;
        // The length comes from skb because rx may already be consumed. A 60-byte frame counts as
        // 60 bytes sent and 46 received.
        dev->stats.rx_bytes += skb->len - 14;
    } else {
        dev->stats.rx_dropped++;
    }
    skb_clone_tx_timestamp(skb);
    dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
    // With stall_after 3 the third frame is still looped back, then the queue stops.
    if (p && stall_after > 0 && ++p->sent >= unsigned(stall_after)) {
        // Stamped before the stop, so the watchdog measures the stall from this frame.
        netdev_get_tx_queue0(dev)->trans_start = jiffies;
        netif_stop_queue(dev);
    }
    return NETDEV_TX_OK;
}

static void fixnet_tx_timeout(net_device *dev, unsigned int queue)
{
    fixnet_priv *p = priv_of(dev);
    if (!p)
        return; // a link-kind device never stops its queue
    p->timeouts++;
    // Cleared before the wake, or the next frame would stop the queue again.
    p->sent = 0;
    dev->stats.tx_errors++;
    netdev_warn(dev, "fixture: queue %u timed out after %lu ticks, timeout %u\n", queue,
                jiffies - dev_trans_start(dev), p->timeouts);
    netif_wake_queue(dev);
}

static int fixnet_open(net_device *dev)
{
    netif_start_queue(dev);
    netif_carrier_on(dev);
    return 0;
}

static int fixnet_stop(net_device *dev)
{
    netif_stop_queue(dev);
    return 0;
}

static const net_device_ops fixnet_ops = {
    .ndo_open = fixnet_open,
    .ndo_stop = fixnet_stop,
    .ndo_start_xmit = fixnet_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = fixnet_tx_timeout,
};

static void fixnet_setup(net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &fixnet_ops;
    dev->watchdog_timeo = 20;
    static const u8 addr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
    dev_addr_mod(dev, 0, addr, 6);
}

static void fixlink_setup(net_device *dev)
{
    fixnet_setup(dev);
    // The network core frees these devices after unregistering them; the device made at load is
    // freed by hand.
    dev->needs_free_netdev = true;
}

static int fixlink_validate(nlattr *tb[], nlattr *[], netlink_ext_ack *)
{
    // nla_len includes the 4-byte attribute header, so a 6-byte address gives 10. A missing
    // address is accepted.
    if (tb[1] && tb[1]->nla_len != 10)
        return -22;
    return 0;
}

static rtnl_link_ops fixlink_ops = {
    .list = {},
    .kind = "fixlink",
    .setup = fixlink_setup,
    .validate = fixlink_validate,
    .dellink = nullptr,
};

static net_device *fixnet_dev;

static int __init fixnet_init(void)
{
    net_device *dev = alloc_netdev_mqs(sizeof(fixnet_priv), "fix%d", 1, fixnet_setup, 1, 1);
    if (!dev)
        return -12;
    int err = register_netdev(dev);
    if (err) {
        free_netdev(dev);
        return err;
    }
    fixnet_dev = dev;
    // __rtnl_link_register expects the lock to be held, whereas register_netdev takes it itself
    // and so runs before.
    rtnl_lock();
    err = __rtnl_link_register(&fixlink_ops);
    rtnl_unlock();
    if (err) {
        unregister_netdev(dev);
        free_netdev(dev);
        return err;
    }
    return 0;
}

static void __exit fixnet_exit(void)
{
    // Also removes remaining devices of this kind, while their callbacks are still loaded.
    rtnl_link_unregister(&fixlink_ops);
    unregister_netdev(fixnet_dev);
    free_netdev(fixnet_dev);
}

module_init(fixnet_init);
module_exit(fixnet_exit);
MODULE_DESCRIPTION("Network driver fixture of the kernel services");
MODULE_ALIAS("rtnl-link-fixlink");
