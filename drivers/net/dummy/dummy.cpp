// Ethernet-like network devices that count every frame handed to them for transmission and
// discard it. The link kind "dummy" lets further devices be created on demand (the module's alias
// makes the kernel core load it for that kind); `numdummies` devices are made at load.
#include <kavon/module/module.h>
#include <kavon/kernel/services.h>

#include "this_cpu.h"

namespace {

// Bits of the kernel core's feature word the dummy device claims.
enum netdev_feature_bit : unsigned {
    NETIF_F_SG_BIT = 0,
    NETIF_F_HW_CSUM_BIT = 3,
    NETIF_F_HIGHDMA_BIT = 5,
    NETIF_F_FRAGLIST_BIT = 6,
    NETIF_F_TSO_BIT = 16,
    NETIF_F_TSO_ECN_BIT = 18,
    NETIF_F_TSO_MANGLEID_BIT = 19,
    NETIF_F_TSO6_BIT = 20,
    NETIF_F_GSO_GRE_BIT = 22,
    NETIF_F_GSO_GRE_CSUM_BIT = 23,
    NETIF_F_GSO_IPXIP4_BIT = 24,
    NETIF_F_GSO_IPXIP6_BIT = 25,
    NETIF_F_GSO_UDP_TUNNEL_BIT = 26,
    NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27,
    NETIF_F_GSO_SCTP_BIT = 30,
    NETIF_F_GSO_UDP_L4_BIT = 33,
    NETIF_F_GSO_FRAGLIST_BIT = 34,
};
constexpr u64 bit(unsigned n) { return u64(1) << n; }
constexpr u64 DUMMY_FEATURES =
    bit(NETIF_F_SG_BIT) | bit(NETIF_F_HW_CSUM_BIT) | bit(NETIF_F_HIGHDMA_BIT) |
    bit(NETIF_F_FRAGLIST_BIT) | bit(NETIF_F_TSO_BIT) | bit(NETIF_F_TSO_ECN_BIT) |
    bit(NETIF_F_TSO_MANGLEID_BIT) | bit(NETIF_F_TSO6_BIT) | bit(NETIF_F_GSO_GRE_BIT) |
    bit(NETIF_F_GSO_GRE_CSUM_BIT) | bit(NETIF_F_GSO_IPXIP4_BIT) | bit(NETIF_F_GSO_IPXIP6_BIT) |
    bit(NETIF_F_GSO_UDP_TUNNEL_BIT) | bit(NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT) |
    bit(NETIF_F_GSO_SCTP_BIT) | bit(NETIF_F_GSO_UDP_L4_BIT) | bit(NETIF_F_GSO_FRAGLIST_BIT);
static_assert(DUMMY_FEATURES == 0x64fdd0069);

constexpr u32 IFF_LIVE_ADDR_CHANGE = 0x8000; // priv_flags: the address may change while up
constexpr u32 IFF_NO_QUEUE = 0x80000;        // priv_flags: no transmit queueing discipline
constexpr int IFLA_ADDRESS = 1;
constexpr u16 NLA_HDRLEN = 4;
constexpr size_t ETH_ALEN = 6;
constexpr unsigned char NET_NAME_ENUM = 1; // the name comes from the template's first free unit

} // namespace

extern "C" {

static int numdummies = 1;
module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");

// Every dummy device's transmit busy lock shares this class.
static lock_class_key qdisc_tx_busylock_key;

static void set_multicast_list(net_device *dev) {}

static void dummy_get_stats64(net_device *dev, rtnl_link_stats64 *stats)
{
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

static netdev_tx_t dummy_xmit(sk_buff *skb, net_device *dev)
{
    // This processor's counters: no other processor writes them, so plain additions do.
    pcpu_lstats *lstats = dummy_this_cpu_ptr(dev->lstats);
    lstats->bytes += skb->len;
    lstats->packets += 1;

    skb_clone_tx_timestamp(skb);
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

static int dummy_dev_init(net_device *dev)
{
    dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
    dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
    return 0;
}

static int dummy_change_carrier(net_device *dev, bool new_carrier)
{
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

static const net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = nullptr,
    .ndo_open = nullptr,
    .ndo_stop = nullptr,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = nullptr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_get_stats = nullptr,
    .ndo_poll_controller = nullptr,
    .ndo_change_carrier = dummy_change_carrier,
};

static const ethtool_ops dummy_ethtool_ops = {
    .get_ts_info = ethtool_op_get_ts_info,
};

static void dummy_setup(net_device *dev)
{
    ether_setup(dev);

    dev->netdev_ops = &dummy_netdev_ops;
    dev->ethtool_ops = &dummy_ethtool_ops;
    dev->needs_free_netdev = true;

    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    dev->lltx = 1;

    dev->features |= DUMMY_FEATURES;
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;

    // A random unicast, locally administered address.
    u8 addr[ETH_ALEN];
    get_random_bytes(addr, sizeof addr);
    addr[0] &= 0xfe;
    addr[0] |= 0x02;
    dev_addr_mod(dev, 0, addr, sizeof addr);
    dev->addr_assign_type = NET_ADDR_RANDOM;

    dev->min_mtu = 0;
    dev->max_mtu = 0;
}

static int dummy_validate(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack)
{
    const nlattr *attr = tb[IFLA_ADDRESS];
    if (!attr)
        return 0;
    if (attr->nla_len != NLA_HDRLEN + ETH_ALEN)
        return -kavon::err::inval;
    const u8 *addr = reinterpret_cast<const u8 *>(attr) + NLA_HDRLEN;
    bool all_zero = (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) == 0;
    if ((addr[0] & 1) || all_zero)
        return -kavon::err::addrnotavail;
    return 0;
}

static rtnl_link_ops dummy_link_ops = {
    .list = {},
    .kind = "dummy",
    .setup = dummy_setup,
    .validate = dummy_validate,
    .dellink = nullptr,
};

static int __init dummy_init_module(void)
{
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_link_ops);
    if (err < 0)
        goto out;

    for (int i = 0; i < numdummies && !err; i++) {
        err = -kavon::err::nomem;
        net_device *dev = alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
        if (dev) {
            dev->rtnl_link_ops = &dummy_link_ops;
            err = register_netdevice(dev);
            if (err < 0)
                free_netdev(dev);
            else
                err = 0;
        }
        static_call(cond_resched)();
    }
    // Devices already made go with the kind: nothing of a failed load stays registered.
    if (err < 0)
        __rtnl_link_unregister(&dummy_link_ops);
out:
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

static void __exit dummy_cleanup_module(void)
{
    // Removes every device of the kind, those made at load and those created later, and the kind.
    rtnl_link_unregister(&dummy_link_ops);
}

} // extern "C"

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
MODULE_DESCRIPTION("Dummy netdevice driver which discards all packets sent to it");
MODULE_ALIAS("rtnl-link-dummy");
