// Sleeping locks with priority inheritance: a task blocked on a lock lends its priority to the
// owner (and along a chain of owners blocked on further locks) until the lock is handed over.
// Release hands the lock directly to the highest-priority waiter.
#pragma once
#include "sched/sched.h"
#include <kavon/kernel/base.h>

// The lock records are the module interface's (modules embed them); this is what the kernel
// core keeps inside the lock word they reserve.
struct rt_lock_state {
    u64 unused;           // the word an inner spin lock would take; one processor needs none
    list_node waiters;    // task::wait_node, highest priority first
    task *owner;          // null when free
};
static_assert(sizeof(rt_lock_state) == sizeof(rt_mutex_base));
static_assert(__builtin_offsetof(rt_lock_state, waiters) == __builtin_offsetof(rt_mutex_base, waiters_first));
inline rt_lock_state &lock_state(rt_mutex_base *lock) { return *reinterpret_cast<rt_lock_state *>(lock); }
// A lock word initialised at compile time (an empty waiter list points at itself).
#define RT_MUTEX_BASE_INITIALIZER(self) {0, &(self).waiters_first, &(self).waiters_first, nullptr}
inline task *rt_mutex_owner(rt_mutex_base *lock) { return lock_state(lock).owner; }

extern "C" {
void rt_mutex_base_init(rt_mutex_base *lock);
void __mutex_rt_init(mutex *m, const char *name, lock_class_key *key);
void mutex_lock(mutex *m);
void mutex_unlock(mutex *m);
void rt_spin_lock(spinlock_t *l);
void rt_spin_unlock(spinlock_t *l);
void down_write(rw_semaphore *s);
void up_write(rw_semaphore *s);
void down_read(rw_semaphore *s);
void up_read(rw_semaphore *s);
}

void rt_mutex_lock(rt_mutex_base *lock);
bool rt_mutex_trylock(rt_mutex_base *lock);
void rt_mutex_unlock(rt_mutex_base *lock);
void init_rwsem(rw_semaphore *s);

// RAII holder.
class mutex_guard {
public:
    explicit mutex_guard(mutex &m) : m_(m) { mutex_lock(&m_); }
    ~mutex_guard() { mutex_unlock(&m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

private:
    mutex &m_;
};
