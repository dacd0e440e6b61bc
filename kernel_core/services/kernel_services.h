// The kernel core's side of the services: what its own code (the boot script, the watchdog,
// the link requests) uses beyond the names modules import.
#pragma once
#include <kavon/kernel/services.h>

#include "sched/list.h"
#include "sched/rtmutex.h"

// ---- Network devices

enum class netdev_reg : u8 { uninitialized, registered, unregistering, unregistered };

// Frames handed to the stack, kept for the script to print (the latest few per device).
struct netdev_rx_record {
    u16 len;      // whole frame, Ethernet header included
    u16 protocol; // host order
    u8 bytes[48]; // its start
};
inline constexpr unsigned NETDEV_RX_LOG = 8;
struct netdev_rx_log {
    netdev_rx_record r[NETDEV_RX_LOG];
    u64 count; // frames ever logged; the latest is r[(count - 1) % NETDEV_RX_LOG]
};

// What the kernel core keeps in the net_device record's own area.
struct netdev_core {
    list_node all;             // the device list; guarded by the routing lock
    list_head unreg_list;      // queued for unregistration by dellink
    netdev_reg reg_state;
    u8 addr_len;
    u16 type;
    u16 hard_header_len;
    u16 min_header_len;
    u32 mtu;
    u32 tx_queue_len;
    u32 num_tx_queues;
    u32 num_rx_queues;
    int ifindex;
    u8 dev_addr[32];           // dev_addr points here
    u8 broadcast[32];
    void *alloc_base;          // the allocation the record lives in
    pcpu_lstats *lstats_copy;  // this processor's counters (lstats is the per-processor address)
    netdev_rx_log *rx_log;
    spinlock_t xmit_lock;      // the transmit lock of queue 0 (unless lltx)
    unsigned long watchdog_next; // no time-out call before this tick
    u64 tx_timeouts;
    u64 tx_requeues;
    u64 tx_queue_waits;        // frames that found queue 0 stopped by the driver
    u64 rx_frames;
    u64 tx_timestamps;
    int users;                 // script commands working on the device; unregistration waits
};
static_assert(sizeof(netdev_core) <= sizeof(net_device::kernel_area));
static_assert(__builtin_offsetof(net_device, kernel_area) % 8 == 0);
inline netdev_core &core_of(net_device *dev) { return *reinterpret_cast<netdev_core *>(dev->kernel_area); }
inline const netdev_core &core_of(const net_device *dev)
{
    return *reinterpret_cast<const netdev_core *>(dev->kernel_area);
}

inline constexpr unsigned IFF_UP = 0x1;
inline constexpr u32 IFF_LIVE_ADDR_CHANGE = 0x8000;
inline constexpr unsigned __LINK_STATE_NOCARRIER = 2;

extern mutex rtnl_mutex;
bool rtnl_is_locked_by_me();

// Under the routing lock.
net_device *netdev_find_locked(const char *name);
void netdev_for_each_locked(void (*fn)(void *ctx, net_device *dev), void *ctx);
int dev_open_locked(net_device *dev);
void dev_close_locked(net_device *dev);
void unregister_netdevice_many_locked(list_head *head);
const char *netdev_reg_state_text(const net_device *dev);
// A registered device by name, held until netdev_put (unregistration waits for it); or null.
net_device *netdev_get_by_name(const char *name);
void netdev_put(net_device *dev);

// The stack's transmit: hands the buffer to the driver (waiting while queue 0 is stopped, up to
// `wait_ticks`). 0, or a negative error number with the buffer freed.
int dev_queue_xmit(sk_buff *skb, unsigned long wait_ticks);
// Statistics as the stack reports them (ndo_get_stats64, ndo_get_stats or the record's own).
void dev_get_stats(net_device *dev, rtnl_link_stats64 *out);

// Link requests of the script: create a device of a kind (loading the kind's module by alias
// when it is not known), delete one.
struct link_request {
    const char *kind;
    const char *name;   // null: "<kind>%d"
    const u8 *address;  // null: none
    size_t address_len;
};
int rtnl_link_create(const link_request &req, char (&created)[IFNAMSIZ]);
int rtnl_link_delete(const char *name);

// Module loading by alias, through the module loader (the module whose "alias" key matches).
int request_module(const char *alias);

// ---- Socket buffers
sk_buff *alloc_skb(unsigned int size, gfp_t gfp);
void kfree_skb(sk_buff *skb);

// ---- Device model
int device_attr_read(const char *device_name, const char *attr, bool binary, loff_t off, char *buf,
                     size_t count);
int device_attr_write(const char *device_name, const char *attr, bool binary, loff_t off,
                      const char *buf, size_t count);
// One line per class and per device of it, through the callback.
void device_model_list(void (*line)(void *ctx, const char *text), void *ctx);
const char *dev_name(const device *dev);

// ---- Board additions
void pci_list(void (*line)(void *ctx, const char *text), void *ctx);
void ioport_list(void (*line)(void *ctx, const char *text), void *ctx);

