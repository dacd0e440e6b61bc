// The kernel core services modules import, by family. Every name here is in the export list
// module_services.exports with the type its version CRC stands for; the build checks that the
// two agree (kavon-modcrc --type-check).
#pragma once
#include <kavon/kernel/base.h>
#include <kavon/kernel/device.h>
#include <kavon/kernel/interrupt.h>
#include <kavon/kernel/netdevice.h>
#include <kavon/kernel/paravirt.h>
#include <kavon/kernel/skbuff.h>
#include <kavon/module/records.h>

#define KAVON_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

extern "C" {

// ---- Network devices
net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs);
void free_netdev(net_device *dev);
int register_netdevice(net_device *dev);
void ether_setup(net_device *dev);
int eth_mac_addr(net_device *dev, void *addr);
int eth_validate_addr(net_device *dev);
__be16 eth_type_trans(sk_buff *skb, net_device *dev);
void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, size_t len);
int netif_rx(sk_buff *skb);
void netif_tx_wake_queue(netdev_queue *queue);
void netif_carrier_on(net_device *dev);
void netif_carrier_off(net_device *dev);
unsigned long dev_trans_start(net_device *dev);
void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes);
int ethtool_op_get_ts_info(net_device *dev, kernel_ethtool_ts_info *info);
int __rtnl_link_register(rtnl_link_ops *ops);
void __rtnl_link_unregister(rtnl_link_ops *ops);
void rtnl_link_unregister(rtnl_link_ops *ops);
void rtnl_lock(void);
void rtnl_unlock(void);
extern rw_semaphore pernet_ops_rwsem;
void netdev_err(const net_device *dev, const char *fmt, ...) KAVON_PRINTF(2, 3);
void netdev_warn(const net_device *dev, const char *fmt, ...) KAVON_PRINTF(2, 3);
void netdev_notice(const net_device *dev, const char *fmt, ...) KAVON_PRINTF(2, 3);
void __dynamic_netdev_dbg(_ddebug *descriptor, const net_device *dev, const char *fmt, ...) KAVON_PRINTF(3, 4);

// ---- Socket buffers
enum skb_drop_reason : int { SKB_CONSUMED = 1 };
sk_buff *__netdev_alloc_skb(net_device *dev, unsigned int length, gfp_t gfp);
void *skb_put(sk_buff *skb, unsigned int len);
void consume_skb(sk_buff *skb);
void dev_kfree_skb_any_reason(sk_buff *skb, skb_drop_reason reason);
void skb_clone_tx_timestamp(sk_buff *skb);
void skb_tstamp_tx(sk_buff *skb, skb_shared_hwtstamps *hwtstamps);
bool skb_defer_rx_timestamp(sk_buff *skb);

// ---- Device model
class_ *class_create(const char *name);
void class_destroy(const class_ *cls);
device *device_create(const class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
    KAVON_PRINTF(5, 6);
void device_destroy(const class_ *cls, dev_t devt);
// Removes this very device (waiting for its attribute calls in progress); the C2 port core
// removes its port's device with it, since every port's device has device number 0.
void device_unregister(device *dev);
void _dev_err(const device *dev, const char *fmt, ...) KAVON_PRINTF(2, 3);
void _dev_info(const device *dev, const char *fmt, ...) KAVON_PRINTF(2, 3);
void _dev_warn(const device *dev, const char *fmt, ...) KAVON_PRINTF(2, 3);

// ---- Id allocation
struct radix_tree_preload {
    spinlock_t lock; // first member: this processor's reserve lock
    unsigned int nr;
    void *nodes;
};
void idr_preload(gfp_t gfp);
int idr_alloc(idr *tree, void *ptr, int start, int end, gfp_t gfp);
void *idr_remove(idr *tree, unsigned long id);
extern radix_tree_preload radix_tree_preloads; // per-processor
void migrate_enable(void);

// ---- Locking
void rt_mutex_base_init(rt_mutex_base *lock);
void __mutex_rt_init(mutex *lock, const char *name, lock_class_key *key);
void mutex_lock(mutex *lock);
void mutex_unlock(mutex *lock);
void rt_spin_lock(spinlock_t *lock);
void rt_spin_unlock(spinlock_t *lock);
void down_write(rw_semaphore *sem);
void up_write(rw_semaphore *sem);

// ---- Memory
struct kmem_cache;
// Size-class caches: rows of kinds, each row from the smallest class up; the second entry of the
// ordinary row (row 0) serves 96-byte objects.
inline constexpr size_t KMALLOC_KINDS = 4;
inline constexpr size_t KMALLOC_CLASSES = 14;
inline constexpr size_t KMALLOC_96_INDEX = 1;
extern kmem_cache *kmalloc_caches[KMALLOC_KINDS][KMALLOC_CLASSES];
void *__kmalloc_cache_noprof(kmem_cache *cache, gfp_t gfp, size_t size);
void kfree(const void *p);

// ---- Printing and strings
int _printk(const char *fmt, ...) KAVON_PRINTF(1, 2);
int sprintf(char *buf, const char *fmt, ...) KAVON_PRINTF(2, 3);
int sscanf(const char *text, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
ssize_t sized_strscpy(char *dest, const char *src, size_t size);
size_t strnlen(const char *s, size_t limit);

// ---- Interrupt lines
// Handler types: <kavon/kernel/interrupt.h>
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);

// ---- I/O ports
extern resource ioport_resource;
void __release_region(resource *root, resource_size_t start, resource_size_t n);

// ---- Time, scheduling, randomness, checksums, parameters
void __const_udelay(unsigned long xloops);
extern volatile unsigned long jiffies;
int __SCT__cond_resched(void);
void get_random_bytes(void *buf, size_t len);
u32 crc32_le(u32 seed, const unsigned char *p, size_t len);
extern const u8 byte_rev_table[256];
extern const kernel_param_ops param_ops_int;

// ---- Per-processor and paravirtual
extern unsigned long this_cpu_off; // per-processor, read through %gs
// pv_ops: <kavon/kernel/paravirt.h>

// ---- Build plumbing
void __fentry__(void);
void __x86_return_thunk(void);
void __x86_indirect_thunk_rax(void);
[[noreturn, gnu::cold]] void __stack_chk_fail(void);
[[noreturn, gnu::cold]] void __fortify_panic(u8 reason, size_t avail, size_t size);
[[noreturn, gnu::cold]] void BUG_func(void);

// ---- Board drivers (the test boards beside the four modules): registration outside the
// routing lock, interrupt requests, region requests, PCI configuration.
int register_netdev(net_device *dev);
void unregister_netdev(net_device *dev);
// 0, -EINVAL (no such line, or neither handler), -EBUSY (the line is taken) or -ENOMEM; handler
// may be null when thread_fn is given. free_irq returns once a running thread function is done.
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char *name, void *dev);
void free_irq(unsigned int irq, void *dev);
resource *__request_region(resource *root, resource_size_t start, resource_size_t n,
                           const char *name, int flags);
// bdf = bus << 8 | device << 3 | function; size 1, 2 or 4, offset aligned to it; all ones when
// nothing answers.
u32 pci_conf1_read(unsigned int bdf, unsigned int offset, unsigned int size);
// The index-th function with these ids, in bus order: 0 and *bdf, or -ENODEV.
int pci_find_device_bdf(u16 vendor, u16 device, unsigned int index, unsigned int *bdf);

// ---- Module references: a framework keeps a driver's module loaded while a device uses its code.
// try_module_get is false once the module is going away; a null module (built in) always holds.
bool try_module_get(module *mod);
void module_put(module *mod);

// The version stand-in for the records modules share with the kernel core.
void module_layout(void);

} // extern "C"

// Microseconds as __const_udelay loops (2^32 loops per second / 10^6, rounded up).
inline constexpr unsigned long UDELAY_LOOPS_PER_US = 0x10c7;
