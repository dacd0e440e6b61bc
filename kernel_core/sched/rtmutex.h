// Sleeping locks with priority inheritance: a task blocked on a lock lends its priority to the
// owner (and along a chain of owners blocked on further locks) until the lock is handed over.
// Release hands the lock directly to the highest-priority waiter.
#pragma once
#include "sched/sched.h"

struct rt_mutex_base {
    task *owner;          // null when free
    list_node waiters;    // task::wait_node, highest priority first
};

struct lock_class_key {
    char unused;
};

// The module-facing lock records.
struct mutex {
    rt_mutex_base rtmutex;
    const char *name;
};
struct spinlock {
    rt_mutex_base lock;
};
using spinlock_t = spinlock;
struct rw_semaphore {
    rt_mutex_base writer; // held by a writer, and briefly by a reader joining
    int readers;
    list_node waiting_writers;
};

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
