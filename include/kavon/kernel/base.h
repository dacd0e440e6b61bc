// Small kernel core records that modules embed or pass: lists, locks, id trees, resources,
// netlink attributes, allocation flags, error values in pointers. Shared by the kernel core and
// the modules; the kernel core owns what is inside the lock and tree records (modules only embed
// them and pass their addresses), so their sizes are part of the module ABI.
#pragma once
#include <kavon/error_numbers.h>
#include <kavon/ktl/types.h>

extern "C" {

using gfp_t = u32;
using umode_t = u16;
using ssize_t = long;
#if !defined(KAVON_HOSTED)
using loff_t = long long;
using dev_t = u32;
#else
} // extern "C"
// Host tests: the C library may declare these two as well; the same types keep both valid.
#include <sys/types.h>
extern "C" {
using loff_t = __loff_t;
using dev_t = __dev_t;
#endif
using resource_size_t = u64;
using __be16 = u16;

// Allocation flags the modules pass (bit numbers of the allocation-flag word).
inline constexpr gfp_t GFP_KERNEL = 0xcc0;       // may sleep
inline constexpr gfp_t GFP_KERNEL_ZERO = 0xdc0;  // may sleep, zeroed
inline constexpr gfp_t GFP_NOWAIT_NOWARN = 0x2800; // no sleep, no failure warning
inline constexpr gfp_t GFP_ATOMIC = 0x820;       // no sleep, may use reserves

struct list_head {
    list_head *next;
    list_head *prev;
};

// The real-time lock word behind mutexes and spin locks (initialised by rt_mutex_base_init).
// 32 bytes: the NS8390 library's private record (152 bytes) embeds a spin lock and is laid
// out around it.
struct rt_mutex_base {
    u64 wait_lock;
    void *waiters_first; // kernel core: waiting tasks, highest priority first
    void *waiters_last;
    void *owner;         // kernel core: owning task, low bit = has waiters
};
static_assert(sizeof(rt_mutex_base) == 32);

// In this real-time build a spin lock is a sleeping lock with priority inheritance.
struct spinlock {
    rt_mutex_base lock;
};
using spinlock_t = spinlock;

struct mutex {
    rt_mutex_base rtmutex;
};
static_assert(sizeof(spinlock) == 32 && sizeof(mutex) == 32);

struct rw_semaphore {
    rt_mutex_base rtmutex; // held by a writer, and briefly by a reader joining
    s32 readers;
    u32 writer_waiting;    // kernel core: the writer holding rtmutex waits for readers to leave
};
static_assert(sizeof(rw_semaphore) == 40);

// An id tree (idr_alloc, idr_remove). Its nodes belong to the kernel core.
struct idr {
    void *root;
    u32 idr_base;
    u32 idr_next;
};

struct lock_class_key {
    u8 unused;
};

// An I/O port or memory range; start and end inclusive.
struct resource {
    resource_size_t start;
    resource_size_t end;
    const char *name;
    unsigned long flags;
    unsigned long desc;
    resource *parent;  // kernel core: tree links
    resource *sibling;
    resource *child;
};

// A netlink attribute: u16 length (header included), u16 type, then the payload.
struct nlattr {
    u16 nla_len;
    u16 nla_type;
} KAVON_PACKED;
static_assert(sizeof(nlattr) == 4);
static_assert(__builtin_offsetof(nlattr, nla_type) == 2);

struct netlink_ext_ack;

} // extern "C"

// Error values carried in pointers: the top 4095 addresses are negative error numbers.
inline constexpr long MAX_ERRNO = 4095;
inline bool IS_ERR(const void *p) { return reinterpret_cast<unsigned long>(p) >= static_cast<unsigned long>(-MAX_ERRNO); }
inline long PTR_ERR(const void *p) { return static_cast<long>(reinterpret_cast<unsigned long>(p)); }
template <class T> inline T *ERR_PTR(long error) { return reinterpret_cast<T *>(error); }
