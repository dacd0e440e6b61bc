// Inline helpers modules build on the imported services: queue and link state bits (through
// lock-prefixed instructions the loader lists), lock initialisation, sized allocation, delays and
// device debug messages through debug-message sites.
#pragma once
#include <kavon/kernel/services.h>
#include <kavon/module/patching.h>

inline bool kavon_test_bit(unsigned nr, const volatile unsigned long *word)
{
    return (*word >> nr) & 1;
}

// ---- Transmit queue 0 and the running state of a network device
inline netdev_queue *netdev_get_tx_queue0(const net_device *dev) { return &dev->_tx[0]; }
inline void netif_stop_queue(net_device *dev)
{
    kavon::patch::set_bit(__QUEUE_STATE_DRV_XOFF, &dev->_tx[0].state);
}
inline void netif_start_queue(net_device *dev)
{
    kavon::patch::clear_bit(__QUEUE_STATE_DRV_XOFF, &dev->_tx[0].state);
}
inline void netif_wake_queue(net_device *dev) { netif_tx_wake_queue(&dev->_tx[0]); }
inline bool netif_queue_stopped(const net_device *dev)
{
    return kavon_test_bit(__QUEUE_STATE_DRV_XOFF, &dev->_tx[0].state);
}
inline bool netif_running(const net_device *dev) { return kavon_test_bit(__LINK_STATE_START, &dev->state); }

// ---- Locks
inline void spin_lock_init(spinlock_t *lock) { rt_mutex_base_init(&lock->lock); }
inline void spin_lock(spinlock_t *lock) { rt_spin_lock(lock); }
inline void spin_unlock(spinlock_t *lock) { rt_spin_unlock(lock); }
#define mutex_init(m)                                                                              \
    do {                                                                                           \
        static lock_class_key kavon_mutex_key;                                                     \
        rt_mutex_base_init(&(m)->rtmutex);                                                         \
        __mutex_rt_init((m), #m, &kavon_mutex_key);                                                \
    } while (0)

// ---- Memory: the 96-byte size class, zeroed (the only sized allocation the modules make).
inline void *kzalloc_96(void)
{
    return __kmalloc_cache_noprof(kmalloc_caches[0][KMALLOC_96_INDEX], GFP_KERNEL_ZERO, 96);
}

// ---- Busy waits: microseconds times 0x10c7 loops.
inline void udelay(unsigned long us) { __const_udelay(us * UDELAY_LOOPS_PER_US); }

// ---- A device debug message, off until its site is switched on.
#define netdev_dbg(dev, fmt, ...) KAVON_DYNAMIC_DEBUG(__dynamic_netdev_dbg, dev, fmt, ##__VA_ARGS__)
