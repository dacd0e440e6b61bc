/*
 * Empties a wait queue with interrupts off, making its blocked tasks runnable, then reschedules if
 * needed.
 */
#include "sched/wait.h"

void wake_up(wait_queue_head *wq)
{
    {
        irq_guard guard;
        while (!wq->waiters.empty()) {
            task *t = container_of(wq->waiters.next, task, wait_node);
            t->wait_node.unlink();
            task_wake_locked(t);
        }
    }
    resched_if_needed();
}
