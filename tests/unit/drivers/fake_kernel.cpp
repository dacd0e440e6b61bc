/*
 * Replaces the kernel services that the drivers under test call, keeping all state in plain
 * globals that tests set before a call and inspect after it. A network device is made by
 * alloc_netdev_mqs, enters netdevs through register_netdevice, and leaves through its kind's
 * dellink or through reset. I/O regions, module references, locks and messages are recorded in the
 * same way, and misuse such as a double lock is reported as a test failure instead of hanging.
 * Nothing here is synchronised, so calls must come from one thread, and reset has to run before
 * each test.
 */
#include "fake_kernel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

namespace fake {

std::vector<net_device *> netdevs;
// Countdown of successes: -1 never fails, 2 lets two calls through, and once it reaches 0 every
// further call fails until it is set again.
int allocs_before_failure = -1;
int registers_before_failure = -1;
int register_error = -kavon::err::nospc;
// Not assigned by reset, so a leaked device stays visible in the count.
int allocations_live;
// Must not be empty when bytes are drawn, because the read position is taken modulo its size.
std::vector<u8> random_source;
std::vector<rtnl_link_ops *> link_kinds;
bool rtnl_held, pernet_held_for_write;
bool locks_held_at_register = true;
int consumed, tx_clone_timestamps, tx_timestamps, resched_points;
std::vector<region> regions;
// Logs each start passed to __request_region, refused ones included.
std::vector<u64> requested_starts;
int module_refs;
bool module_going;
std::vector<std::string> messages;
std::vector<std::pair<u16, u8>> port_writes;

namespace {
size_t random_pos;
// Map entries do not move when others are added, so dev_addr can point into this map until
// free_netdev erases the entry.
std::map<const net_device *, std::array<u8, 6>> addresses;
std::map<const net_device *, bool> carriers;
// Name patterns such as "dummy%d", kept from allocation until registration picks the number.
std::map<const net_device *, std::string> templates;

// Text beyond 511 characters is cut off.
std::string vformat(const char *fmt, va_list ap)
{
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

// The device leaves the list before it is freed, so netdevs never holds a dead pointer. Without
// needs_free_netdev the memory stays with the caller.
void unregister_and_maybe_free(net_device *dev)
{
    for (auto it = netdevs.begin(); it != netdevs.end(); ++it) {
        if (*it == dev) {
            netdevs.erase(it);
            break;
        }
    }
    if (dev->needs_free_netdev)
        free_netdev(dev);
}

// Ignores the batch list and removes the device at once.
void kernel_dellink(net_device *dev, list_head *head) { unregister_and_maybe_free(dev); }

bool name_taken(const std::string &name)
{
    for (net_device *d : netdevs)
        if (name == d->name)
            return true;
    return false;
}
} // namespace

void reset()
{
    // Frees registered devices whatever their needs_free_netdev says. Devices that were never
    // registered are not known here.
    while (!netdevs.empty()) {
        net_device *d = netdevs.back();
        netdevs.pop_back();
        free_netdev(d);
    }
    allocs_before_failure = registers_before_failure = -1;
    register_error = -kavon::err::nospc;
    random_source = {0x13, 0x57, 0x9b, 0xdf, 0x24, 0x68};
    random_pos = 0;
    link_kinds.clear();
    rtnl_held = pernet_held_for_write = false;
    locks_held_at_register = true;
    consumed = tx_clone_timestamps = tx_timestamps = resched_points = 0;
    regions.clear();
    requested_starts.clear();
    module_refs = 0;
    module_going = false;
    messages.clear();
    port_writes.clear();
    this_cpu_off = 0;
}

net_device *find_netdev(const std::string &name)
{
    for (net_device *d : netdevs)
        if (name == d->name)
            return d;
    return nullptr;
}

std::vector<std::string> netdev_names()
{
    std::vector<std::string> names;
    for (net_device *d : netdevs)
        names.push_back(d->name);
    return names;
}

// Throws if the device was never given an address, while carrier_of below reports an unknown
// device as off.
std::array<u8, 6> address_of(const net_device *dev) { return addresses.at(dev); }
bool carrier_of(const net_device *dev) { return carriers[dev]; }
// The offset is in bytes, so processor 1 lands on the second pcpu_lstats of the array that
// register_netdevice allocates. The number must stay below NR_CPUS.
void set_cpu(int cpu) { this_cpu_off = static_cast<unsigned long>(cpu) * sizeof(pcpu_lstats); }

// Follows a user's request for a new link: find the kind, validate, allocate, register, all under
// the rtnl lock. An unknown kind gives nodev, and a kind without a validate function accepts
// anything.
int link_create(const char *kind, nlattr *address_attr)
{
    rtnl_lock();
    rtnl_link_ops *ops = nullptr;
    for (rtnl_link_ops *k : link_kinds)
        if (!std::strcmp(k->kind, kind))
            ops = k;
    int err = -kavon::err::nodev;
    if (ops) {
        nlattr *tb[2] = {nullptr, address_attr};
        err = ops->validate ? ops->validate(tb, nullptr, nullptr) : 0;
        if (!err) {
            net_device *dev = alloc_netdev_mqs(0, "dummy%d", 1, ops->setup, 1, 1);
            // Set before registration so that unregistering the kind later finds this device.
            dev->rtnl_link_ops = ops;
            err = register_netdevice(dev);
            // A device that failed to register is not in netdevs, so nobody else would free it.
            if (err)
                free_netdev(dev);
        }
    }
    rtnl_unlock();
    return err;
}

// Regions store an inclusive end: start 0x310 with length 4 gives 0x310..0x313. No overlap check
// is made and the start is not logged as a request.
void reserve_for_other(u64 start, u64 len) { regions.push_back({start, start + len - 1, "other"}); }

// Turns the inclusive end back into a length and keeps the order of reservation.
std::vector<std::pair<u64, u64>> held_by(const std::string &owner)
{
    std::vector<std::pair<u64, u64>> out;
    for (const region &r : regions)
        if (r.owner == owner)
            out.push_back({r.start, r.end - r.start + 1});
    return out;
}

} // namespace fake

using namespace fake;

extern "C" {

module __this_module;
rw_semaphore pernet_ops_rwsem;
resource ioport_resource = {0, 0xffff, "PCI IO", 0, 0, nullptr, nullptr, nullptr};
unsigned long this_cpu_off;

static int fake_param_set(const char *, const kernel_param *) { return 0; }
static int fake_param_get(char *, const kernel_param *) { return 0; }
const kernel_param_ops param_ops_int = {0, fake_param_set, fake_param_get, nullptr};

// ---- Network devices
net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs)
{
    if (allocs_before_failure == 0)
        return nullptr;
    if (allocs_before_failure > 0)
        allocs_before_failure--;
    // Rounds the structure up to a multiple of NETDEV_ALIGN before adding the private area. With
    // an alignment of 32, a size of 100 becomes (100 + 31) & ~31 = 128.
    size_t size = ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1)) + size_t(sizeof_priv);
    // Zeroed memory matters: ether_setup ors into priv_flags, and lstats must be null until
    // registration.
    auto *dev = static_cast<net_device *>(std::calloc(1, size));
    dev->_tx = static_cast<netdev_queue *>(std::calloc(txqs, sizeof(netdev_queue)));
    templates[dev] = name;
    allocations_live++;
    // Runs last because setup may already store an address for the device.
    setup(dev);
    return dev;
}

void free_netdev(net_device *dev)
{
    // Null for a device that was never registered, which free accepts.
    std::free(dev->lstats);
    std::free(dev->_tx);
    addresses.erase(dev);
    carriers.erase(dev);
    templates.erase(dev);
    std::free(dev);
    allocations_live--;
}

int register_netdevice(net_device *dev)
{
    // One call without the rtnl lock clears the flag, and it stays cleared until reset.
    if (!rtnl_held)
        locks_held_at_register = false;
    if (registers_before_failure == 0)
        return register_error;
    if (registers_before_failure > 0)
        registers_before_failure--;
    const std::string &tmpl = templates.at(dev);
    size_t pct = tmpl.find("%d");
    // Takes the lowest free number: with dummy0 and dummy2 registered, the next device is dummy1.
    // The pattern must contain "%d".
    for (int unit = 0;; unit++) {
        std::string name = tmpl.substr(0, pct) + std::to_string(unit) + tmpl.substr(pct + 2);
        if (!name_taken(name)) {
            std::snprintf(dev->name, sizeof dev->name, "%s", name.c_str());
            break;
        }
    }
    // Runs before the counters exist and before the device is listed, so an error leaves nothing
    // to undo here. A positive result is turned into an I/O error.
    if (dev->netdev_ops->ndo_init) {
        int r = dev->netdev_ops->ndo_init(dev);
        if (r)
            return r > 0 ? -kavon::err::io : r;
    }
    // One entry per processor, zeroed, so that this_cpu_off can select among them.
    if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS)
        dev->lstats = static_cast<pcpu_lstats *>(std::calloc(NR_CPUS, sizeof(pcpu_lstats)));
    netdevs.push_back(dev);
    return 0;
}

void ether_setup(net_device *dev)
{
    // Ethernet defaults that a driver's own setup has to override after this call, not before it.
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    dev->min_mtu = 68;
    dev->max_mtu = 1500;
}

int eth_mac_addr(net_device *, void *) { return 0; }
int eth_validate_addr(net_device *) { return 0; }
int ethtool_op_get_ts_info(net_device *, kernel_ethtool_ts_info *) { return 0; }

void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, size_t len)
{
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(len, 6u);
    std::array<u8, 6> a{};
    std::memcpy(a.data(), addr, 6);
    addresses[dev] = a;
    // Points at the stored copy, because the caller's buffer may not outlive the call.
    dev->dev_addr = addresses[dev].data();
}

void netif_carrier_on(net_device *dev) { carriers[dev] = true; }
void netif_carrier_off(net_device *dev) { carriers[dev] = false; }

void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes)
{
    *packets = *bytes = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        *packets += dev->lstats[cpu].packets;
        *bytes += dev->lstats[cpu].bytes;
    }
}

int __rtnl_link_register(rtnl_link_ops *ops)
{
    // Kinds clash by name, so a different structure with the same name is refused too.
    for (rtnl_link_ops *k : link_kinds)
        if (!std::strcmp(k->kind, ops->kind))
            return -kavon::err::exist;
    // The filled-in pointer stays in the caller's structure even after it is unregistered.
    if (ops->setup && !ops->dellink)
        ops->dellink = kernel_dellink;
    link_kinds.push_back(ops);
    return 0;
}

void __rtnl_link_unregister(rtnl_link_ops *ops)
{
    // Collected first because dellink erases from netdevs, which would invalidate a loop running
    // over it.
    std::vector<net_device *> of_kind;
    for (net_device *d : netdevs)
        if (d->rtnl_link_ops == ops)
            of_kind.push_back(d);
    for (net_device *d : of_kind)
        ops->dellink(d, nullptr);
    for (auto it = link_kinds.begin(); it != link_kinds.end(); ++it) {
        if (*it == ops) {
            link_kinds.erase(it);
            break;
        }
    }
}

void rtnl_link_unregister(rtnl_link_ops *ops)
{
    // The semaphore is taken before the rtnl lock and released after it. __rtnl_link_unregister
    // takes neither, so a caller of that one must handle the locks.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
}

void rtnl_lock(void)
{
    EXPECT_FALSE(rtnl_held);
    rtnl_held = true;
}
void rtnl_unlock(void)
{
    EXPECT_TRUE(rtnl_held);
    rtnl_held = false;
}
void down_write(rw_semaphore *sem)
{
    EXPECT_EQ(sem, &pernet_ops_rwsem);
    EXPECT_FALSE(pernet_held_for_write);
    pernet_held_for_write = true;
}
void up_write(rw_semaphore *sem)
{
    EXPECT_TRUE(pernet_held_for_write);
    pernet_held_for_write = false;
}

void get_random_bytes(void *buf, size_t len)
{
    auto *p = static_cast<u8 *>(buf);
    // The position carries over between calls and wraps at the end of the source, so successive
    // devices get successive bytes.
    for (size_t i = 0; i < len; i++)
        p[i] = random_source[random_pos++ % random_source.size()];
}

int __SCT__cond_resched(void)
{
    resched_points++;
    return 0;
}

// ---- Socket buffers
void consume_skb(sk_buff *) { consumed++; }
void skb_clone_tx_timestamp(sk_buff *) { tx_clone_timestamps++; }
void skb_tstamp_tx(sk_buff *, skb_shared_hwtstamps *hw)
{
    // A null hardware stamp is how a driver asks for a software timestamp.
    EXPECT_EQ(hw, nullptr);
    tx_timestamps++;
}

// ---- Device model
class_ *class_create(const char *name) { return new class_{name, nullptr}; }
void class_destroy(const class_ *cls) { delete cls; }

namespace {
struct fake_device {
    device dev;
    const class_ *cls;
    kavon_dev_t devt;
};
std::vector<fake_device *> devices;
} // namespace

device *device_create(const class_ *cls, device *parent, kavon_dev_t devt, void *drvdata, const char *fmt, ...)
{
    auto *d = new fake_device{{drvdata}, cls, devt};
    devices.push_back(d);
    return &d->dev;
}

void device_destroy(const class_ *cls, kavon_dev_t devt)
{
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        // Class and number together identify a device; if none matches, nothing happens.
        if ((*it)->cls == cls && (*it)->devt == devt) {
            delete *it;
            devices.erase(it);
            return;
        }
    }
}

void _dev_warn(const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    messages.push_back(vformat(fmt, ap));
    va_end(ap);
}

// ---- Locks: the fake checks only that nobody takes a held mutex again.
void rt_mutex_base_init(rt_mutex_base *lock) { lock->owner = nullptr; }
void __mutex_rt_init(mutex *, const char *, lock_class_key *) {}
void mutex_lock(mutex *lock)
{
    EXPECT_EQ(lock->rtmutex.owner, nullptr) << "mutex taken twice";
    // The lock's own address serves as the "held" mark, since there are no tasks to name as owner.
    lock->rtmutex.owner = lock;
}
void mutex_unlock(mutex *lock)
{
    EXPECT_EQ(lock->rtmutex.owner, lock);
    lock->rtmutex.owner = nullptr;
}

// ---- I/O regions
resource *__request_region(resource *parent, resource_size_t start, resource_size_t n,
                           const char *name, int flags)
{
    EXPECT_EQ(parent, &ioport_resource);
    // Logged before any check, so tests can tell a refused request from one that was never made.
    requested_starts.push_back(start);
    u64 end = start + n - 1;
    // An end below the start means the sum wrapped. Start 0xfffffffffffffffc with length 4 does
    // not wrap, but is refused for ending above 0xffff.
    if (n == 0 || end < start || end > parent->end)
        return nullptr;
    for (const region &r : regions)
        if (start <= r.end && r.start <= end)
            return nullptr;
    regions.push_back({start, end, name ? name : ""});
    return &ioport_resource; // any non-null value: callers only test it
}

void __release_region(resource *parent, resource_size_t start, resource_size_t n)
{
    EXPECT_EQ(parent, &ioport_resource);
    for (auto it = regions.begin(); it != regions.end(); ++it) {
        // Start and length must both match, so releasing part of a region counts as a failure. The
        // owner is not compared.
        if (it->start == start && it->end == start + n - 1) {
            regions.erase(it);
            return;
        }
    }
    ADD_FAILURE() << "release of a region not held: 0x" << std::hex << start << "+" << n;
}

// ---- Modules
bool try_module_get(module *mod)
{
    // A module on its way out hands out no reference, so the count stays unchanged.
    if (module_going)
        return false;
    module_refs++;
    return true;
}
void module_put(module *mod)
{
    // One counter serves all modules; a put without a matching get is reported here.
    EXPECT_GT(module_refs, 0);
    module_refs--;
}

// ---- Port I/O of the 8255 support
void vemoti_outb(u8 value, u16 port) { port_writes.push_back({port, value}); }

} // extern "C"
