// Wait queues: a task sleeps until a condition holds, optionally with a time-out in ticks.
#pragma once
#include "sched/sched.h"
#include "time/jiffies.h"

struct wait_queue_head {
    list_node waiters; // task::wait_node
};

inline void init_waitqueue_head(wait_queue_head *wq) { wq->waiters.init(); }
// Wakes every waiter; callable from interrupt handlers.
void wake_up(wait_queue_head *wq);

// Sleeps on `wq` until cond() is true or `timeout` ticks have passed. Returns 0 on time-out
// (cond() still false), else the ticks left (at least 1). cond() is evaluated with interrupts off.
template <class Cond> long wait_event_timeout(wait_queue_head &wq, Cond cond, unsigned long timeout)
{
    const unsigned long deadline = jiffies + timeout;
    for (;;) {
        {
            irq_guard guard;
            if (cond()) {
                long left = static_cast<long>(deadline - jiffies);
                return left > 0 ? left : 1;
            }
            if (!time_after(deadline, jiffies))
                return 0;
            task *self = current_task();
            wq.waiters.push_back(&self->wait_node);
            task_block_locked(deadline - jiffies);
            if (self->wait_node.linked())
                self->wait_node.unlink();
        }
    }
}

// Without a time-out.
template <class Cond> void wait_event(wait_queue_head &wq, Cond cond)
{
    for (;;) {
        irq_guard guard;
        if (cond())
            return;
        task *self = current_task();
        wq.waiters.push_back(&self->wait_node);
        task_block_locked(0);
        if (self->wait_node.linked())
            self->wait_node.unlink();
    }
}
