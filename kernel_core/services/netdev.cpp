// Network devices: allocation, registration with unit names, the per-processor counters, open
// and close, unregistration (freeing what asks for it), Ethernet defaults, carrier and queue
// state, the transmit watchdog and the stack's transmit and receive ends.
#include "services/kernel_services.h"
#include "services/netdev_logic.h"

#include "arch/cpu.h"
#include "lib/klib.h"
#include "log/printk.h"
#include "mm/kmalloc.h"
#include "sched/sched.h"
#include "sched/wait.h"
#include "time/jiffies.h"

constinit mutex rtnl_mutex = {RT_MUTEX_BASE_INITIALIZER(rtnl_mutex.rtmutex)};
extern "C" {
// Taken before the routing lock in rtnl_link_unregister; code needing both must keep that order.
constinit rw_semaphore pernet_ops_rwsem = {RT_MUTEX_BASE_INITIALIZER(pernet_ops_rwsem.rtmutex), 0, 0};
}

namespace {
constinit list_node netdev_list;       // netdev_core::all, registration order; routing lock
constinit list_head link_kinds = {&link_kinds, &link_kinds}; // routing lock
// One queue serves several conditions, so a wake-up may be meant for another waiter; each wait
// tests its own condition.
constinit wait_queue_head netdev_wait; // queue wakes, users leaving, unregistrations ending
// Advanced under the routing lock and never reused after a device goes away.
int next_ifindex = 1;
int unreg_in_progress;                 // guarded by the routing lock; waited for without it
task *watchdog_task;

constexpr int EADDRNOTAVAIL_ERRNO = 99;
constexpr int ENETDOWN_ERRNO = 100;
constexpr int EOPNOTSUPP_ERRNO = 95;
constexpr int EBUSY_ERRNO = 16;
constexpr unsigned short ARPHRD_ETHER = 1;
constexpr unsigned ETH_HLEN = 14;

// Undoes core_of: from the list node to the netdev_core around it, then back by the offset of
// kernel_area to the net_device.
net_device *dev_of(list_node *n)
{
    return reinterpret_cast<net_device *>(reinterpret_cast<char *>(container_of(n, netdev_core, all)) -
                                          __builtin_offsetof(net_device, kernel_area));
}

// Callback for netdev_unit_name. It walks netdev_list, so the routing lock must be held; devices
// already unlinked for unregistration no longer block their name.
bool name_taken(const char *name, void *)
{
    for (list_node *n = netdev_list.next; n != &netdev_list; n = n->next)
        if (strncmp(dev_of(n)->name, name, IFNAMSIZ) == 0)
            return true;
    return false;
}

// Refuses the all-zero address and group addresses, marked by the lowest bit of the first byte:
// 01:00:5e:00:00:01 and the broadcast address fail, 02:00:00:00:00:01 passes.
bool is_valid_ether_addr(const u8 *a)
{
    bool zero = !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]);
    return !(a[0] & 1) && !zero;
}

void list_head_init(list_head *h) { h->next = h->prev = h; }
void list_head_add_tail(list_head *n, list_head *h)
{
    n->prev = h->prev;
    n->next = h;
    h->prev->next = n;
    h->prev = n;
}
void list_head_del(list_head *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    // Pointing the node at itself marks it as unqueued, the state unregister_netdevice_queue tests
    // for.
    n->next = n->prev = n;
}

void watchdog_thread(void *);
} // namespace

// True when the calling task is the owner, not merely when somebody holds the lock.
bool rtnl_is_locked_by_me() { return rt_mutex_owner(&rtnl_mutex.rtmutex) == current_task(); }

extern "C" void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }
extern "C" void rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }

// ---- Allocation

extern "C" net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char,
                                        void (*setup)(net_device *), unsigned int txqs,
                                        unsigned int rxqs)
{
    // A name without a terminator within IFNAMSIZ bytes is refused, as is a device without a
    // transmit or receive queue.
    if (sizeof_priv < 0 || !name || strnlen(name, IFNAMSIZ) == IFNAMSIZ || !setup || txqs < 1 ||
        rxqs < 1)
        return nullptr;
    // The record is rounded up so that the private area after it is aligned too. The extra
    // NETDEV_ALIGN - 1 bytes leave room to move the start: with an alignment of 32, base 0x1010
    // gives a device at 0x1020. The masks need a power of two.
    const size_t record = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1);
    void *base = kzalloc(record + size_t(sizeof_priv) + NETDEV_ALIGN - 1);
    if (!base)
        return nullptr;
    auto *dev = reinterpret_cast<net_device *>((reinterpret_cast<u64>(base) + NETDEV_ALIGN - 1) &
                                               ~u64(NETDEV_ALIGN - 1));
    // The zeroed allocation already means state uninitialized, no users and no flags; only what
    // must not be zero is set below.
    netdev_core &c = core_of(dev);
    c.all.init();
    list_head_init(&c.unreg_list);
    list_head_init(&dev->mc.list);
    // The device may start past the beginning of the allocation, so free_netdev needs the original
    // pointer.
    c.alloc_base = base;
    c.num_tx_queues = txqs;
    c.num_rx_queues = rxqs;
    rt_mutex_base_init(&c.xmit_lock.lock);
    dev->_tx = static_cast<netdev_queue *>(kzalloc(sizeof(netdev_queue) * txqs));
    c.rx_log = static_cast<netdev_rx_log *>(kzalloc(sizeof(netdev_rx_log)));
    if (!dev->_tx || !c.rx_log) {
        kfree(dev->_tx);
        kfree(c.rx_log);
        kfree(base);
        return nullptr;
    }
    dev->dev_addr = c.dev_addr;
    // Kept as given until registration turns it into a unit name.
    memcpy(dev->name, name, strnlen(name, IFNAMSIZ - 1));
    // Runs last, so the setup function finds the queues, the address storage and the name template
    // in place and can override fields.
    setup(dev);
    return dev;
}

extern "C" void free_netdev(net_device *dev)
{
    if (!dev)
        return;
    netdev_core &c = core_of(dev);
    // Freeing a registered device would leave netdev_list pointing at freed memory. Both the
    // uninitialized state, after a failed registration, and the unregistered state may be freed.
    if (c.reg_state == netdev_reg::registered || c.reg_state == netdev_reg::unregistering) {
        pr_err("free_netdev: %s is still registered\n", dev->name);
        return;
    }
    kfree(dev->_tx);
    kfree(c.rx_log);
    // Must come last: `c` and `dev` lie inside this allocation.
    kfree(c.alloc_base);
}

// ---- Registration

extern "C" int register_netdevice(net_device *dev)
{
    if (!rtnl_is_locked_by_me())
        pr_warn("register_netdevice: %s without the routing lock\n", dev->name);
    netdev_core &c = core_of(dev);
    // No path sets the state back to uninitialized, so a device can be registered once in its
    // life; a second attempt gets -22.
    if (c.reg_state != netdev_reg::uninitialized)
        return -22;
    char name[IFNAMSIZ] = {};
    int err = netdev_unit_name(dev->name, name, name_taken, nullptr);
    if (err)
        return err;
    // The final name is stored before ndo_init, so the driver already sees it there.
    memcpy(dev->name, name, IFNAMSIZ);
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        err = dev->netdev_ops->ndo_init(dev);
        // A positive result from the driver becomes -5, so callers see a negative error number for
        // a failed init.
        if (err)
            return err > 0 ? -5 : err;
    }
    // Tested after ndo_init, so a counter type chosen there still takes effect.
    if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS) {
        c.lstats_copy = static_cast<pcpu_lstats *>(kzalloc(sizeof(pcpu_lstats)));
        if (!c.lstats_copy) {
            // ndo_init has succeeded by now, so its work is undone before the failure is reported.
            if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
                dev->netdev_ops->ndo_uninit(dev);
            return -12;
        }
        // The per-processor address: each processor's copy is at it plus that processor's
        // offset, which is what %gs-relative code adds (one processor here).
        dev->lstats = reinterpret_cast<pcpu_lstats *>(reinterpret_cast<u64>(c.lstats_copy) -
                                                      cpu::percpu_base());
    }
    // Nothing below can fail the registration, so a failed attempt uses up no index.
    c.ifindex = next_ifindex++;
    c.reg_state = netdev_reg::registered;
    netdev_list.push_back(&c.all);
    // The first registration starts the one watchdog thread, which then serves later devices as
    // well.
    if (!watchdog_task)
        watchdog_task = kthread_run(watchdog_thread, nullptr, "netdev-watchdog", PRIO_NORMAL + 1);
    pr_info("netdev: registered %s\n", dev->name);
    return 0;
}

extern "C" int register_netdev(net_device *dev)
{
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

// Does nothing on a device that is down, which lets unregistration call it on every queued device.
// The driver stops first, then the start bit and IFF_UP are cleared. Needs the routing lock.
void dev_close_locked(net_device *dev)
{
    if (!(dev->flags & IFF_UP))
        return;
    if (dev->netdev_ops && dev->netdev_ops->ndo_stop)
        dev->netdev_ops->ndo_stop(dev);
    __atomic_fetch_and(&dev->state, ~(1ul << __LINK_STATE_START), __ATOMIC_SEQ_CST);
    dev->flags &= ~IFF_UP;
}

int dev_open_locked(net_device *dev)
{
    if (dev->flags & IFF_UP)
        return 0;
    // A script command may still hold a device that is being unregistered; this refuses to bring
    // it up again after it was closed.
    if (core_of(dev).reg_state != netdev_reg::registered)
        return -19;
    const net_device_ops *ops = dev->netdev_ops;
    if (ops && ops->ndo_validate_addr) {
        int err = ops->ndo_validate_addr(dev);
        if (err)
            return err;
    }
    // The start bit is set before ndo_open, so the driver sees it while opening, and is taken back
    // if opening fails. IFF_UP follows only on success, and dev_queue_xmit refuses frames until
    // then.
    __atomic_fetch_or(&dev->state, 1ul << __LINK_STATE_START, __ATOMIC_SEQ_CST);
    if (ops && ops->ndo_open) {
        int err = ops->ndo_open(dev);
        if (err) {
            __atomic_fetch_and(&dev->state, ~(1ul << __LINK_STATE_START), __ATOMIC_SEQ_CST);
            return err;
        }
    }
    dev->flags |= IFF_UP;
    if (ops && ops->ndo_set_rx_mode)
        ops->ndo_set_rx_mode(dev);
    // Restarts the watchdog's clock for every queue; otherwise a stamp from before the device was
    // opened could count as a time-out.
    for (u32 i = 0; i < core_of(dev).num_tx_queues; i++)
        dev->_tx[i].trans_start = jiffies;
    return 0;
}

// Works in two passes around a possible wait: first all devices are closed and unlinked, then each
// is torn down. Called with the routing lock held, but may drop and retake it, so callers can't
// rely on state they read earlier. The list is empty on return.
void unregister_netdevice_many_locked(list_head *head)
{
    // Tells rtnl_link_unregister that devices may be missing from netdev_list and yet not
    // finished, since the lock may be dropped below.
    unreg_in_progress++;
    for (list_head *p = head->next; p != head; p = p->next) {
        netdev_core *c = container_of(p, netdev_core, unreg_list);
        auto *dev = reinterpret_cast<net_device *>(reinterpret_cast<char *>(c) -
                                                   __builtin_offsetof(net_device, kernel_area));
        dev_close_locked(dev);
        c->reg_state = netdev_reg::unregistering;
        // Once off the list, the device can't be found by netdev_get_by_name, so its user count
        // can only fall during the wait.
        c->all.unlink();
    }
    // Script commands still working on a device finish first; they hold no routing lock.
    bool in_use = false;
    for (list_head *p = head->next; p != head; p = p->next)
        in_use |= container_of(p, netdev_core, unreg_list)->users != 0;
    if (in_use) {
        // Users may need the routing lock to finish their work, so waiting with it held could
        // deadlock.
        rtnl_unlock();
        for (list_head *p = head->next; p != head; p = p->next) {
            netdev_core *c = container_of(p, netdev_core, unreg_list);
            wait_event(netdev_wait, [c] { return c->users == 0; });
        }
        rtnl_lock();
    }
    // Takes the head anew each time, because free_netdev may release the record that contains the
    // node.
    while (head->next != head) {
        list_head *p = head->next;
        list_head_del(p);
        netdev_core *c = container_of(p, netdev_core, unreg_list);
        auto *dev = reinterpret_cast<net_device *>(reinterpret_cast<char *>(c) -
                                                   __builtin_offsetof(net_device, kernel_area));
        if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
            dev->netdev_ops->ndo_uninit(dev);
        kfree(c->lstats_copy);
        c->lstats_copy = nullptr;
        dev->lstats = nullptr;
        // Must precede free_netdev, which refuses a device in the unregistering state. The message
        // below also comes first, as the name is part of the record.
        c->reg_state = netdev_reg::unregistered;
        pr_info("netdev: unregistered %s\n", dev->name);
        if (dev->needs_free_netdev)
            free_netdev(dev);
    }
    // Lowered under the routing lock and before the wake-up, so a woken rtnl_link_unregister sees
    // the new count.
    unreg_in_progress--;
    wake_up(&netdev_wait);
}

// The queued unregistration the kernel core gives link kinds without their own dellink.
extern "C" void unregister_netdevice_queue(net_device *dev, list_head *head)
{
    netdev_core &c = core_of(dev);
    // Not registered, or already queued by an earlier dellink.
    if (c.reg_state != netdev_reg::registered || c.unreg_list.next != &c.unreg_list)
        return;
    // With a list, the device is only queued and stays registered until the caller passes that
    // list to unregister_netdevice_many_locked. Without one, it is unregistered at once through a
    // list of one; the local head is fine because that call empties it.
    if (head) {
        list_head_add_tail(&c.unreg_list, head);
        return;
    }
    list_head one;
    list_head_init(&one);
    list_head_add_tail(&c.unreg_list, &one);
    unregister_netdevice_many_locked(&one);
}

extern "C" void unregister_netdev(net_device *dev)
{
    rtnl_lock();
    // Unless needs_free_netdev is set, the record outlives this call and the caller frees it with
    // free_netdev.
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
}

// The result is valid only under the routing lock; netdev_get_by_name adds a user count for longer
// use.
net_device *netdev_find_locked(const char *name)
{
    for (list_node *n = netdev_list.next; n != &netdev_list; n = n->next)
        if (strncmp(dev_of(n)->name, name, IFNAMSIZ) == 0)
            return dev_of(n);
    return nullptr;
}

void netdev_for_each_locked(void (*fn)(void *ctx, net_device *dev), void *ctx)
{
    for (list_node *n = netdev_list.next; n != &netdev_list;) {
        // Fetched before the callback, so the callback may unlink the device it is given.
        list_node *next = n->next;
        fn(ctx, dev_of(n));
        n = next;
    }
}

// Gives a suffix to print after the name, empty in the normal registered state.
const char *netdev_reg_state_text(const net_device *dev)
{
    switch (core_of(dev).reg_state) {
    case netdev_reg::uninitialized: return " (uninitialized)";
    case netdev_reg::registered: return "";
    case netdev_reg::unregistering: return " (unregistering)";
    case netdev_reg::unregistered: return " (unregistered)";
    }
    return "";
}

// ---- Link kinds

extern "C" int __rtnl_link_register(rtnl_link_ops *ops)
{
    if (!rtnl_is_locked_by_me())
        pr_warn("__rtnl_link_register: kind %s without the routing lock\n", ops->kind);
    return link_kind_add(&link_kinds, ops, unregister_netdevice_queue);
}

// Collects the kind's devices, unregisters them together, then removes the kind. The walk relies
// on dellink only queueing: devices stay on netdev_list until the batch call. The kind goes last
// because its devices refer to it through rtnl_link_ops.
extern "C" void __rtnl_link_unregister(rtnl_link_ops *ops)
{
    list_head doomed;
    list_head_init(&doomed);
    // One network namespace in this kernel core.
    for (list_node *n = netdev_list.next; n != &netdev_list; n = n->next) {
        net_device *dev = dev_of(n);
        if (dev->rtnl_link_ops == ops && ops->dellink)
            ops->dellink(dev, &doomed);
    }
    if (doomed.next != &doomed)
        unregister_netdevice_many_locked(&doomed);
    link_kind_remove(ops);
}

extern "C" void rtnl_link_unregister(rtnl_link_ops *ops)
{
    down_write(&pernet_ops_rwsem);
    // Leaves the loop with the routing lock held and no unregistration in progress. Such an
    // unregistration has its devices off netdev_list already, so the walk would miss them while
    // their ndo_uninit is still to run. The lock is released for the wait because the other task
    // needs it to finish.
    for (;;) {
        rtnl_lock();
        if (!unreg_in_progress)
            break;
        rtnl_unlock();
        wait_event(netdev_wait, [] { return unreg_in_progress == 0; });
    }
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
}

namespace kavon::modload {
int request_module(const char *alias); // the module loader's stand-in for the loading helper
}

int request_module(const char *alias) { return kavon::modload::request_module(alias); }

// Finds the kind, loading its module if needed, validates the attributes, then allocates and
// registers the device. `created` receives the final name and is written only on success.
int rtnl_link_create(const link_request &req, char (&created)[IFNAMSIZ])
{
    rtnl_lock();
    rtnl_link_ops *ops = link_kind_find(&link_kinds, req.kind);
    if (!ops) {
        // Kinds are registered under the routing lock, so it is released while the module loads.
        // The load's result is ignored; the second lookup decides.
        rtnl_unlock();
        char alias[64];
        snprintf(alias, sizeof(alias), "rtnl-link-%s", req.kind);
        request_module(alias);
        rtnl_lock();
        ops = link_kind_find(&link_kinds, req.kind);
    }
    if (!ops || !ops->setup) {
        rtnl_unlock();
        return -EOPNOTSUPP_ERRNO;
    }
    // The attributes a link request carries: IFLA_ADDRESS (1) and IFLA_IFNAME (3).
    constexpr int IFLA_ADDRESS = 1, IFLA_IFNAME = 3, IFLA_MAX = 3;
    // Four bytes of attribute header, then the payload. `tb` is indexed by attribute type, and a
    // null slot means the attribute was not given.
    alignas(4) u8 addr_attr[4 + 32] = {};
    alignas(4) u8 name_attr[4 + IFNAMSIZ] = {};
    nlattr *tb[IFLA_MAX + 1] = {};
    if (req.address) {
        size_t n = req.address_len < 32 ? req.address_len : 32;
        auto *a = reinterpret_cast<nlattr *>(addr_attr);
        // The length includes the header: a 6-byte address gives 10.
        a->nla_len = u16(4 + n);
        a->nla_type = IFLA_ADDRESS;
        memcpy(addr_attr + 4, req.address, n);
        tb[IFLA_ADDRESS] = a;
    }
    if (req.name) {
        size_t n = strnlen(req.name, IFNAMSIZ - 1);
        auto *a = reinterpret_cast<nlattr *>(name_attr);
        // Counts the terminating zero, which the cleared array supplies: "d0" gives 4 + 2 + 1 = 7.
        a->nla_len = u16(4 + n + 1);
        a->nla_type = IFLA_IFNAME;
        memcpy(name_attr + 4, req.name, n);
        tb[IFLA_IFNAME] = a;
    }
    int err = 0;
    // Runs before anything is allocated, so a refusal has nothing to undo.
    if (ops->validate)
        err = ops->validate(tb, nullptr, nullptr);
    if (err) {
        rtnl_unlock();
        return err;
    }
    // Without a requested name, kind "dummy" gives the template "dummy%d", which registration
    // turns into a unit name.
    char tmpl[IFNAMSIZ];
    if (req.name)
        snprintf(tmpl, sizeof(tmpl), "%s", req.name);
    else
        snprintf(tmpl, sizeof(tmpl), "%s%%d", req.kind);
    net_device *dev = alloc_netdev_mqs(0, tmpl, req.name ? 3 : 1, ops->setup, 1, 1);
    if (!dev) {
        rtnl_unlock();
        return -12;
    }
    // Set before registration, so rtnl_link_delete and __rtnl_link_unregister can tell which kind
    // the device belongs to.
    dev->rtnl_link_ops = ops;
    if (req.address) {
        // addr_len was set by the kind's setup function: for an Ethernet device, 8 given bytes are
        // cut to 6. The requested address replaces one chosen during setup.
        size_t n = req.address_len < core_of(dev).addr_len ? req.address_len : core_of(dev).addr_len;
        dev_addr_mod(dev, 0, req.address, n);
    }
    err = register_netdevice(dev);
    // A failed registration leaves the state uninitialized, so free_netdev accepts the device.
    if (err)
        free_netdev(dev);
    else
        memcpy(created, dev->name, IFNAMSIZ);
    rtnl_unlock();
    return err;
}

int rtnl_link_delete(const char *name)
{
    rtnl_lock();
    net_device *dev = netdev_find_locked(name);
    if (!dev) {
        rtnl_unlock();
        return -19;
    }
    const rtnl_link_ops *ops = dev->rtnl_link_ops;
    // Devices that were not created through a link kind can't be deleted this way.
    if (!ops || !ops->dellink) {
        rtnl_unlock();
        return -EOPNOTSUPP_ERRNO;
    }
    list_head doomed;
    list_head_init(&doomed);
    ops->dellink(dev, &doomed);
    unregister_netdevice_many_locked(&doomed);
    rtnl_unlock();
    return 0;
}

// ---- Ethernet

extern "C" void ether_setup(net_device *dev)
{
    // Header building and parsing are eth_type_trans and the script's frames: no header
    // operations record is kept.
    netdev_core &c = core_of(dev);
    c.type = ARPHRD_ETHER;
    c.hard_header_len = ETH_HLEN;
    c.min_header_len = ETH_HLEN;
    c.mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 1500;
    c.addr_len = 6;
    c.tx_queue_len = 1000;
    // Replaces the flags, while priv_flags below is added to. A setup function that wants other
    // flags must change them after calling ether_setup.
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    memset(c.broadcast, 0xff, 6);
}

extern "C" int eth_mac_addr(net_device *dev, void *p)
{
    // A sockaddr: u16 family, then the address bytes.
    const u8 *addr = static_cast<const u8 *>(p) + 2;
    // The address of a device that is up stays fixed unless the driver declares that it can change
    // live.
    if ((dev->flags & IFF_UP) && !(dev->priv_flags & IFF_LIVE_ADDR_CHANGE))
        return -EBUSY_ERRNO;
    if (!is_valid_ether_addr(addr))
        return -EADDRNOTAVAIL_ERRNO;
    dev_addr_mod(dev, 0, addr, 6);
    return 0;
}

extern "C" int eth_validate_addr(net_device *dev)
{
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL_ERRNO;
}

extern "C" void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, size_t len)
{
    netdev_core &c = core_of(dev);
    // The offset is tested first so that the subtraction can't wrap. With 32 bytes of storage,
    // offset 30 and length 4 are refused because only 2 bytes are left.
    if (offset > sizeof(c.dev_addr) || len > sizeof(c.dev_addr) - offset) {
        pr_err("dev_addr_mod: %s: %lu bytes at %u do not fit\n", dev->name,
               static_cast<unsigned long>(len), offset);
        return;
    }
    memcpy(c.dev_addr + offset, addr, len);
}

// Steps the buffer past the Ethernet header and returns the protocol in network order. Bytes 08 00
// give proto 0x0800, returned as 0x0008 on this little-endian machine so that memory again holds
// 08 00. A frame shorter than the header is left as it is and gives 0.
extern "C" __be16 eth_type_trans(sk_buff *skb, net_device *dev)
{
    skb->dev = dev;
    if (skb->len < ETH_HLEN)
        return 0;
    const u8 *h = skb->data;
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    const u16 proto = u16(h[12] << 8 | h[13]);
    // Values below 0x600 are 802.3 lengths, not protocol numbers.
    if (proto >= 0x600)
        return __be16(h[12] | h[13] << 8); // as stored: big-endian
    // Before Ethernet II types: raw 802.3 (IPX) or 802.2 LLC.
    const u16 p = (skb->len >= 2 && h[14] == 0xff && h[15] == 0xff) ? 0x0001 : 0x0004;
    // Swaps the bytes to network order: 0x0004 becomes 0x0400, stored as 00 04.
    return __be16(p >> 8 | (p & 0xff) << 8);
}

// ---- Carrier, queues, counters

extern "C" void netif_carrier_on(net_device *dev)
{
    // The bit means "no carrier", so a newly zeroed device counts as having one. The atomic update
    // keeps changes made to other state bits at the same time.
    __atomic_fetch_and(&dev->state, ~(1ul << __LINK_STATE_NOCARRIER), __ATOMIC_SEQ_CST);
}

extern "C" void netif_carrier_off(net_device *dev)
{
    __atomic_fetch_or(&dev->state, 1ul << __LINK_STATE_NOCARRIER, __ATOMIC_SEQ_CST);
}

extern "C" void netif_tx_wake_queue(netdev_queue *queue)
{
    // The bit is cleared before the wake-up, so a sender woken in dev_queue_xmit finds the queue
    // running.
    __atomic_fetch_and(&queue->state, ~(1ul << __QUEUE_STATE_DRV_XOFF), __ATOMIC_SEQ_CST);
    wake_up(&netdev_wait);
}

extern "C" unsigned long dev_trans_start(net_device *dev)
{
    unsigned long res = dev->_tx[0].trans_start;
    // Finds the latest stamp over all queues; time_after keeps the comparison right when the tick
    // counter wraps.
    for (u32 i = 1; i < core_of(dev).num_tx_queues; i++)
        if (time_after(dev->_tx[i].trans_start, res))
            res = dev->_tx[i].trans_start;
    return res;
}

extern "C" void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes)
{
    // Undoes the subtraction made at registration: with base 0x1000 and the counters at 0x5000,
    // lstats holds 0x4000 and the sum reads 0x5000.
    const unsigned long offsets[1] = {cpu::percpu_base()};
    if (!dev->lstats) {
        *packets = *bytes = 0;
        return;
    }
    lstats_sum(dev->lstats, offsets, 1, packets, bytes);
}

namespace {
// The time-stamping report, in the layout the kernel core's callers read.
struct ts_info_record {
    u32 cmd;
    u32 so_timestamping;
    int phc_index;
};
constexpr u32 SOF_TIMESTAMPING_TX_SOFTWARE = 1 << 1;
constexpr u32 SOF_TIMESTAMPING_RX_SOFTWARE = 1 << 3;
constexpr u32 SOF_TIMESTAMPING_SOFTWARE = 1 << 4;
} // namespace

extern "C" int ethtool_op_get_ts_info(net_device *, kernel_ethtool_ts_info *info)
{
    auto *r = reinterpret_cast<ts_info_record *>(info);
    r->so_timestamping =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // -1 reports that there is no hardware clock.
    r->phc_index = -1;
    return 0;
}

void dev_get_stats(net_device *dev, rtnl_link_stats64 *out)
{
    memset(out, 0, sizeof(*out));
    const net_device_ops *ops = dev->netdev_ops;
    if (ops && ops->ndo_get_stats64) {
        ops->ndo_get_stats64(dev, out);
    } else {
        const net_device_stats *s = (ops && ops->ndo_get_stats) ? ops->ndo_get_stats(dev) : &dev->stats;
        // Same counters, same order; unsigned long and u64 are one width here.
        static_assert(sizeof(net_device_stats) == sizeof(rtnl_link_stats64));
        memcpy(out, s, sizeof(*out));
    }
    // Per-processor counters are added to the record's or ndo_get_stats' figures, but not after
    // ndo_get_stats64, whose report is taken as complete.
    if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS && !(ops && ops->ndo_get_stats64)) {
        u64 p, b;
        dev_lstats_read(dev, &p, &b);
        out->tx_packets += p;
        out->tx_bytes += b;
    }
}

// ---- The stack's ends

extern "C" int netif_rx(sk_buff *skb)
{
    net_device *dev = skb->dev;
    if (dev) {
        netdev_core &c = core_of(dev);
        // With interrupts off, another netif_rx on this processor can't take the same log slot
        // between reading and raising the count.
        irq_guard guard;
        c.rx_frames++;
        if (c.rx_log) {
            // The log is a ring: with 8 slots and a count of 9, slot 1 is overwritten, which held
            // the oldest frame.
            netdev_rx_record &r = c.rx_log->r[c.rx_log->count % NETDEV_RX_LOG];
            // eth_type_trans stepped over the header: it lies just before data.
            const u8 *frame = skb->data;
            unsigned len = skb->len;
            if (skb->data - skb->head >= long(ETH_HLEN)) {
                frame -= ETH_HLEN;
                len += ETH_HLEN;
            }
            r.len = u16(len);
            // Back to host order: 0x0008 becomes 0x0800.
            r.protocol = u16((skb->protocol & 0xff) << 8 | skb->protocol >> 8);
            memcpy(r.bytes, frame, len < sizeof(r.bytes) ? len : sizeof(r.bytes));
            c.rx_log->count++;
        }
    }
    // The buffer is used up here on every path, with or without a device, so the caller must not
    // touch it again.
    consume_skb(skb);
    return 0;
}

// Takes over the buffer: the driver gets it, or it is freed before an error is returned. May
// sleep, so the caller must keep the device alive, for instance through netdev_get_by_name.
int dev_queue_xmit(sk_buff *skb, unsigned long wait_ticks)
{
    net_device *dev = skb->dev;
    netdev_core &c = core_of(dev);
    if (!(dev->flags & IFF_UP) || !dev->netdev_ops || !dev->netdev_ops->ndo_start_xmit) {
        kfree_skb(skb);
        return -ENETDOWN_ERRNO;
    }
    // One deadline covers all attempts, so repeated busy answers don't extend the total wait.
    const unsigned long deadline = jiffies + wait_ticks;
    netdev_queue *q = &dev->_tx[0];
    // Counted once per frame: how often the driver had the queue stopped when a frame came.
    if (q->state & (1ul << __QUEUE_STATE_DRV_XOFF))
        c.tx_queue_waits++;
    for (;;) {
        // A stopped queue waits for the driver (or the watchdog's time-out call) to wake it.
        wait_event_timeout(netdev_wait, [q] { return !(q->state & (1ul << __QUEUE_STATE_DRV_XOFF)); },
                           time_after(deadline, jiffies) ? deadline - jiffies : 1);
        // Still stopped after the wait means that the time ran out.
        if (q->state & (1ul << __QUEUE_STATE_DRV_XOFF)) {
            kfree_skb(skb);
            return -EBUSY_ERRNO;
        }
        // Read once, so that locking and unlocking agree even if the driver changes the field
        // during the call.
        const bool lltx = dev->lltx;
        if (!lltx)
            rt_spin_lock(&c.xmit_lock);
        const netdev_tx_t rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
        // Stamps only what was sent under the core's own lock; an lltx driver has to maintain
        // trans_start itself.
        if (rc == NETDEV_TX_OK && !lltx)
            q->trans_start = jiffies;
        if (!lltx)
            rt_spin_unlock(&c.xmit_lock);
        if (rc == NETDEV_TX_OK)
            return 0;
        // Busy: the buffer is still ours; try again once the queue is woken.
        c.tx_requeues++;
        if (!time_after(deadline, jiffies)) {
            kfree_skb(skb);
            return -EBUSY_ERRNO;
        }
        // Busy with a running queue means no wake-up is due, so a one-tick pause keeps the loop
        // from spinning.
        if (!(q->state & (1ul << __QUEUE_STATE_DRV_XOFF)))
            sleep_ticks(1);
    }
}

namespace {
// Looks only at devices that are up, started, have carrier and set a positive time-out. It reports
// at most one stopped queue per pass and lets the driver recover it.
void watchdog_check(void *, net_device *dev)
{
    netdev_core &c = core_of(dev);
    if (!(dev->flags & IFF_UP) || !(dev->state & (1ul << __LINK_STATE_START)) ||
        (dev->state & (1ul << __LINK_STATE_NOCARRIER)) || !dev->netdev_ops ||
        !dev->netdev_ops->ndo_tx_timeout || int(dev->watchdog_timeo) <= 0)
        return;
    // After a time-out call, the device gets a full time-out period before the next one.
    if (time_after(c.watchdog_next, jiffies))
        return;
    for (u32 i = 0; i < c.num_tx_queues; i++) {
        netdev_queue &q = dev->_tx[i];
        // Both are needed: the driver stopped the queue, and its last send is too old. With a
        // stamp of 1000 and a time-out of 500, tick 1500 passes and tick 1501 reports.
        if (!(q.state & (1ul << __QUEUE_STATE_DRV_XOFF)) ||
            !time_after(jiffies, q.trans_start + dev->watchdog_timeo))
            continue;
        pr_warn("netdev watchdog: %s: transmit queue %u timed out %lu ms\n", dev->name, i,
                static_cast<unsigned long>(jiffies_to_msecs(jiffies - q.trans_start)));
        c.tx_timeouts++;
        c.watchdog_next = jiffies + dev->watchdog_timeo;
        const bool lltx = dev->lltx;
        if (!lltx)
            rt_spin_lock(&c.xmit_lock);
        dev->netdev_ops->ndo_tx_timeout(dev, i);
        if (!lltx)
            rt_spin_unlock(&c.xmit_lock);
        break;
    }
}

void watchdog_thread(void *)
{
    for (;;) {
        // Twenty checks a second, but at least one tick of sleep: HZ 100 gives 5, while HZ 10
        // would give 0 and uses 1.
        sleep_ticks(HZ / 20 ? HZ / 20 : 1);
        // Held for the whole pass, so no device is unlinked or freed while its time-out handler
        // runs.
        rtnl_lock();
        netdev_for_each_locked(watchdog_check, nullptr);
        rtnl_unlock();
    }
}
} // namespace

// Script commands hold a device through this while they use it without the routing lock.
net_device *netdev_get_by_name(const char *name)
{
    rtnl_lock();
    net_device *dev = netdev_find_locked(name);
    if (dev) {
        irq_guard guard;
        // Raised under the routing lock, so an unregistration either sees this user or has already
        // unlinked the device and made the lookup fail.
        core_of(dev).users++;
    }
    rtnl_unlock();
    return dev;
}

// Doesn't take the routing lock. Once the count reaches zero, an unregistration may free the
// device, so `dev` must not be used after the decrement; the wake-up touches only the shared
// queue.
void netdev_put(net_device *dev)
{
    {
        irq_guard guard;
        core_of(dev).users--;
    }
    wake_up(&netdev_wait);
}
