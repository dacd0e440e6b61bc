// One-processor preemptive scheduler with fixed priorities (higher runs first, round robin among
// equals on every tick) and priority inheritance through rt_mutex.
#pragma once
#include <kavon/ktl/types.h>
#include "sched/list.h"

struct rt_mutex_base;

enum class task_state : u8 { running, blocked, dead };

inline constexpr int MAX_PI_HELD = 8;
inline constexpr int PRIO_IDLE = -1;
inline constexpr int PRIO_NORMAL = 10;
inline constexpr int PRIO_IRQ_THREAD = 50;

struct task {
    u64 saved_sp;               // valid while switched out
    list_node run_node;         // on the run queue while runnable
    list_node wait_node;        // on a wait queue or a lock's waiter list
    list_node timer_node;       // on the sleeper list while a time-out is armed
    unsigned long wake_at;      // jiffies of the time-out
    bool timed_out;
    task_state state;
    int base_prio;
    int prio;                   // effective: base or inherited
    rt_mutex_base *blocked_on;  // the lock this task waits for, or null
    rt_mutex_base *held[MAX_PI_HELD]; // locks held that can lend priority
    int held_count;
    int preempt_count;
    const char *name;
    void *stack;                // owned; null for the boot task
    u64 stack_pages_order;
    void (*fn)(void *);
    void *arg;
};

void sched_init();
// Starts a kernel thread; returns null when memory runs out.
task *kthread_run(void (*fn)(void *), void *arg, const char *name, int prio);
task *current_task();
void schedule();
void yield();
// Sleeps for at least `ticks` ticks.
void sleep_ticks(unsigned long ticks);
void msleep(unsigned long ms);

// Blocking primitives for wait queues and locks; interrupts must be off.
void task_block_locked(unsigned long timeout_ticks); // 0: no time-out
void task_wake_locked(task *t);
void task_set_prio_locked(task *t, int prio);

void preempt_disable();
void preempt_enable();
bool need_resched();
// Switches now when a better task is waiting and this context may be preempted.
void resched_if_needed();
void set_need_resched();
// From the tick: time-outs and round robin.
void scheduler_tick();
// From interrupt exit: switch when a higher-priority task became runnable.
void preempt_on_irq_exit(bool interrupted_irqs_on);

// Runs the current task at `prio` for its lifetime (the task holds no lock that lends priority
// meanwhile), then back at its own priority, yielding if a better task became runnable.
struct scoped_prio {
    int saved;
    explicit scoped_prio(int prio);
    ~scoped_prio();
    scoped_prio(const scoped_prio &) = delete;
    scoped_prio &operator=(const scoped_prio &) = delete;
};

struct irq_guard {
    u64 flags;
    irq_guard();
    ~irq_guard();
};
