/*
 * Implements sleeping locks whose owners inherit the priority of their waiters, and builds the
 * mutex, spin lock and reader-writer entry points on them. A blocked task joins the lock's sorted
 * waiter list, records the lock in blocked_on and raises the owners along the chain; unlocking
 * passes ownership to the first waiter and recomputes both tasks' priorities from their held
 * lists. Interrupts stay off while lock and unlock change this state, which on one processor keeps
 * other tasks out.
 */
#include "sched/rtmutex.h"
#include "log/printk.h"

namespace {
task *waiter_of(list_node *n) { return container_of(n, task, wait_node); }

// An empty list gives -2, below even the idle priority, so it raises no owner.
int top_waiter_prio(rt_mutex_base *lock)
{
    list_node &w = lock_state(lock).waiters;
    return w.empty() ? PRIO_IDLE - 1 : waiter_of(w.next)->prio;
}

void enqueue_waiter(rt_mutex_base *lock, task *t)
{
    list_node &w = lock_state(lock).waiters;
    list_node *pos = w.next;
    // Passing equals keeps arrival order: with waiters at 50, 10 and 10, a newcomer at 10 goes
    // last and one at 20 goes second.
    while (pos != &w && waiter_of(pos)->prio >= t->prio)
        pos = pos->next;
    pos->insert_before(&t->wait_node);
}

int inherited_prio(const task *t)
{
    int p = t->base_prio;
    for (int i = 0; i < t->held_count; i++) {
        int w = top_waiter_prio(t->held[i]);
        if (w > p)
            p = w;
    }
    return p;
}

void held_add(task *t, rt_mutex_base *lock)
{
    if (t->held_count == MAX_PI_HELD)
        panic("task %s holds more than %d priority-inheriting locks", t->name, MAX_PI_HELD);
    t->held[t->held_count++] = lock;
}

void held_remove(task *t, rt_mutex_base *lock)
{
    for (int i = 0; i < t->held_count; i++) {
        if (t->held[i] == lock) {
            t->held[i] = t->held[--t->held_count];
            return;
        }
    }
}

// Re-evaluates the owners along the chain that starts at `lock`. Chains are short; the bound
// keeps a lock cycle (a deadlock) from looping here forever.
void propagate(rt_mutex_base *lock)
{
    // Say a task at 50 blocks on a lock whose owner, at 10, waits for a lock owned by a task at 5:
    // both owners rise to 50. An unchanged owner ends the walk, as nothing further along can
    // change.
    for (int depth = 0; lock && rt_mutex_owner(lock) && depth < 64; depth++) {
        task *owner = rt_mutex_owner(lock);
        int p = inherited_prio(owner);
        if (p == owner->prio)
            return;
        task_set_prio_locked(owner, p);
        lock = owner->blocked_on;
        if (lock) {
            // The waiter list is sorted by priority, so a task whose priority changed needs a new
            // place.
            owner->wait_node.unlink();
            enqueue_waiter(lock, owner);
        }
    }
}
} // namespace

extern "C" void rt_mutex_base_init(rt_mutex_base *lock)
{
    rt_lock_state &s = lock_state(lock);
    s.unused = 0;
    s.owner = nullptr;
    s.waiters.init();
}

bool rt_mutex_trylock(rt_mutex_base *lock)
{
    irq_guard guard;
    rt_lock_state &st = lock_state(lock);
    if (st.owner)
        return false;
    st.owner = current_task();
    held_add(st.owner, lock);
    return true;
}

void rt_mutex_lock(rt_mutex_base *lock)
{
    {
        irq_guard guard;
        task *self = current_task();
        rt_lock_state &st = lock_state(lock);
        if (!st.owner) {
            st.owner = self;
            held_add(self, lock);
            return;
        }
        if (st.owner == self)
            panic("task %s locks a lock it holds", self->name);
        enqueue_waiter(lock, self);
        self->blocked_on = lock;
        propagate(lock);
        // Ownership, not the wake-up, ends the wait; unlock sets the owner before it wakes the
        // task.
        while (st.owner != self)
            task_block_locked(0);
        self->blocked_on = nullptr;
    }
}

void rt_mutex_unlock(rt_mutex_base *lock)
{
    {
        irq_guard guard;
        task *self = current_task();
        rt_lock_state &st = lock_state(lock);
        if (st.owner != self)
            panic("task %s unlocks a lock it does not hold", self->name);
        held_remove(self, lock);
        if (st.waiters.empty()) {
            st.owner = nullptr;
        } else {
            task *next = waiter_of(st.waiters.next);
            next->wait_node.unlink();
            st.owner = next;
            held_add(next, lock);
            next->blocked_on = nullptr;
            // The new owner may itself now inherit from the remaining waiters.
            task_set_prio_locked(next, inherited_prio(next));
            task_wake_locked(next);
        }
        // With the lock gone from its held list, the task drops what that lock's waiters lent it.
        task_set_prio_locked(self, inherited_prio(self));
    }
    resched_if_needed();
}

// Lock classes only serve lock-order checking, which this kernel core does not do.
extern "C" void __mutex_rt_init(mutex *, const char *, lock_class_key *) {}
extern "C" void mutex_lock(mutex *m) { rt_mutex_lock(&m->rtmutex); }
extern "C" void mutex_unlock(mutex *m) { rt_mutex_unlock(&m->rtmutex); }
// One processor: staying on it while the lock is held is automatic.
extern "C" void rt_spin_lock(spinlock_t *l) { rt_mutex_lock(&l->lock); }
extern "C" void rt_spin_unlock(spinlock_t *l) { rt_mutex_unlock(&l->lock); }

void init_rwsem(rw_semaphore *s)
{
    rt_mutex_base_init(&s->rtmutex);
    s->readers = 0;
    s->writer_waiting = 0;
}

extern "C" void down_read(rw_semaphore *s)
{
    // Passing through the lock makes a reader wait while a writer holds it; releasing it at once
    // lets further readers in.
    rt_mutex_lock(&s->rtmutex);
    {
        irq_guard guard;
        s->readers++;
    }
    rt_mutex_unlock(&s->rtmutex);
}

extern "C" void up_read(rw_semaphore *s)
{
    {
        irq_guard guard;
        // Only the writer holding the lock word can be waiting for the readers to leave.
        if (--s->readers == 0 && s->writer_waiting) {
            s->writer_waiting = 0;
            task_wake_locked(rt_mutex_owner(&s->rtmutex));
        }
    }
    resched_if_needed();
}

extern "C" void down_write(rw_semaphore *s)
{
    rt_mutex_lock(&s->rtmutex);
    irq_guard guard;
    // The lock stays held, so no new reader enters while the count drains; interrupts off keep
    // up_read from acting between the test and the block.
    while (s->readers) {
        s->writer_waiting = 1;
        task_block_locked(0);
    }
    s->writer_waiting = 0;
}

extern "C" void up_write(rw_semaphore *s) { rt_mutex_unlock(&s->rtmutex); }
