// Network device records the modules use. Only the fields they read or write are named; the
// kernel core's own fields follow them in the same records.
#pragma once
#include <kavon/kernel/base.h>

extern "C" {

struct net_device;
struct sk_buff;
struct kernel_ethtool_ts_info;

// Counters, in this order.
struct net_device_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped,
        tx_dropped, multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors,
        rx_frame_errors, rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors,
        tx_fifo_errors, tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(net_device_stats) == 23 * 8);

struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
        rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
        tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};

// Per-processor transmit counters; the update sequence is empty on 64-bit processors.
struct pcpu_lstats {
    u64 packets;
    u64 bytes;
};
static_assert(sizeof(pcpu_lstats) == 16);

struct netdev_queue {
    unsigned long trans_start; // jiffies of the latest transmit start
    unsigned long state;       // bit 0: stopped by the driver
};
inline constexpr unsigned __QUEUE_STATE_DRV_XOFF = 0;

enum netdev_tx : int { NETDEV_TX_OK = 0, NETDEV_TX_BUSY = 0x10 };
using netdev_tx_t = netdev_tx;

struct net_device_ops {
    int (*ndo_init)(net_device *dev);
    void (*ndo_uninit)(net_device *dev);
    int (*ndo_open)(net_device *dev);
    int (*ndo_stop)(net_device *dev);
    netdev_tx_t (*ndo_start_xmit)(sk_buff *skb, net_device *dev);
    void (*ndo_set_rx_mode)(net_device *dev);
    int (*ndo_set_mac_address)(net_device *dev, void *addr);
    int (*ndo_validate_addr)(net_device *dev);
    void (*ndo_tx_timeout)(net_device *dev, unsigned int txqueue);
    void (*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *stats);
    net_device_stats *(*ndo_get_stats)(net_device *dev);
    void (*ndo_poll_controller)(net_device *dev);
    int (*ndo_change_carrier)(net_device *dev, bool new_carrier);
};

struct ethtool_ops {
    int (*get_ts_info)(net_device *dev, kernel_ethtool_ts_info *info);
};

struct rtnl_link_ops {
    list_head list; // the kernel core's list of link kinds
    const char *kind;
    void (*setup)(net_device *dev);
    int (*validate)(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    void (*dellink)(net_device *dev, list_head *head); // filled by the kernel core when null
};

// One entry of a device's multicast list.
struct netdev_hw_addr {
    list_head list;
    u8 addr[32]; // the first 6 bytes hold an Ethernet address
};
struct netdev_hw_addr_list {
    list_head list;
    int count;
};

// Device flags.
inline constexpr unsigned IFF_BROADCAST = 0x2;
inline constexpr unsigned IFF_NOARP = 0x80;
inline constexpr unsigned IFF_PROMISC = 0x100;
inline constexpr unsigned IFF_ALLMULTI = 0x200;
inline constexpr unsigned IFF_MULTICAST = 0x1000;
inline constexpr u32 IFF_TX_SKB_SHARING = 0x800; // priv_flags: buffers may be shared on transmit

enum netdev_stat_type : u8 {
    NETDEV_PCPU_STAT_NONE = 0,
    NETDEV_PCPU_STAT_LSTATS = 1,
    NETDEV_PCPU_STAT_TSTATS = 2,
    NETDEV_PCPU_STAT_DSTATS = 3,
};
// Message classes of a network device (bit numbers of a driver's msg_enable word).
enum netif_msg_bit : unsigned {
    NETIF_MSG_DRV_BIT = 0,
    NETIF_MSG_PROBE_BIT = 1,
    NETIF_MSG_LINK_BIT = 2,
    NETIF_MSG_TIMER_BIT = 3,
    NETIF_MSG_IFDOWN_BIT = 4,
    NETIF_MSG_IFUP_BIT = 5,
    NETIF_MSG_RX_ERR_BIT = 6,
    NETIF_MSG_TX_ERR_BIT = 7,
    NETIF_MSG_TX_QUEUED_BIT = 8,
    NETIF_MSG_INTR_BIT = 9,
    NETIF_MSG_TX_DONE_BIT = 10,
    NETIF_MSG_RX_STATUS_BIT = 11,
};
inline constexpr bool netif_msg_on(u32 msg_enable, netif_msg_bit bit) { return (msg_enable >> bit) & 1; }
inline constexpr u8 NET_ADDR_RANDOM = 1;
inline constexpr unsigned __LINK_STATE_START = 0; // net_device::state bit: running
inline constexpr size_t IFNAMSIZ = 16;
inline constexpr size_t NETDEV_ALIGN = 32;

struct net_device {
    u32 priv_flags;
    u32 lltx : 1;
    u32 priv_flags_reserved : 31;
    const net_device_ops *netdev_ops;
    netdev_queue *_tx;            // the transmit queues (the modules use queue 0)
    pcpu_lstats *lstats;          // per-processor, when pcpu_stat_type is 1
    unsigned long state;          // bit 0: running
    unsigned int flags;
    u8 pcpu_stat_type;
    u8 addr_assign_type;
    bool needs_free_netdev;
    u8 reserved0;
    u64 features;
    u64 hw_features;
    u64 hw_enc_features;
    unsigned long base_addr;      // I/O base
    int irq;
    unsigned int min_mtu;
    unsigned int max_mtu;
    unsigned int watchdog_timeo;  // ticks
    netdev_hw_addr_list mc;
    net_device_stats stats;
    const ethtool_ops *ethtool_ops;
    const u8 *dev_addr;           // the 6-byte address
    void *qdisc_tx_busylock;
    const rtnl_link_ops *rtnl_link_ops;
    char name[IFNAMSIZ];
    // The kernel core's own fields follow (header operations, MTU, queues, registration...).
    u8 kernel_area[512];
};

} // extern "C"

// The driver's private area: right after the record, at its size rounded up to 32 bytes.
inline void *netdev_priv(const net_device *dev)
{
    return reinterpret_cast<char *>(const_cast<net_device *>(dev)) +
           ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
}
