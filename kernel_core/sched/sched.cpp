/*
 * Keeps the runnable tasks on one queue and switches stacks to the one with the highest priority,
 * the earliest queued winning among equals. Waking, priority changes and the tick only set
 * resched_pending; the switch follows in schedule(), reached from resched_if_needed, from
 * interrupt exit or from a task that blocks, yields or ends. Queues and task states change with
 * interrupts off. sched_init must run before threads are started or tasks block, because those
 * paths read `running`.
 */
#include "sched/sched.h"
#include "arch/cpu.h"
#include "log/printk.h"
#include "mm/page_alloc.h"
#include "mm/kmalloc.h"
#include "time/jiffies.h"

extern "C" void kcore_switch_stack(u64 *save_sp, u64 new_sp);
extern "C" void kcore_thread_trampoline();
extern "C" char init_thread_stack[];

namespace {
task boot_task;
task *running;
list_node run_queue;   // runnable tasks, the running one included
list_node sleepers;    // tasks with an armed time-out
list_node zombies;     // finished threads whose stacks wait to be freed
bool resched_pending;
constexpr u64 THREAD_STACK_ORDER = 2; // 16 KiB

task *pick_next()
{
    task *best = nullptr;
    for (list_node *n = run_queue.next; n != &run_queue; n = n->next) {
        task *t = container_of(n, task, run_node);
        if (!best || t->prio > best->prio)
            best = t;
    }
    return best;
}

// A finished thread still runs on its stack when it queues itself, so the next kthread_run frees
// stack and record here.
void reap_zombies()
{
    while (!zombies.empty()) {
        task *t = container_of(zombies.next, task, run_node);
        t->run_node.unlink();
        free_pages(t->stack, t->stack_pages_order);
        kfree(t);
    }
}

void idle_thread(void *)
{
    for (;;)
        cpu::safe_halt();
}
} // namespace

irq_guard::irq_guard() : flags(cpu::read_flags()) { cpu::irq_disable(); }
irq_guard::~irq_guard()
{
    // Bit 0x200 is the x86 interrupt flag: a guard nested in another finds it clear and leaves
    // interrupts off for the outer one.
    if (flags & 0x200)
        cpu::irq_enable();
}

void sched_init()
{
    boot_task.name = "init";
    boot_task.state = task_state::running;
    boot_task.base_prio = boot_task.prio = PRIO_NORMAL;
    boot_task.stack = init_thread_stack;
    run_queue.push_back(&boot_task.run_node);
    running = &boot_task;
    if (!kthread_run(idle_thread, nullptr, "idle", PRIO_IDLE))
        panic("no memory for the idle thread");
}

task *current_task() { return running; }
bool need_resched() { return resched_pending; }
void set_need_resched() { resched_pending = true; }

void schedule()
{
    irq_guard guard;
    resched_pending = false;
    task *prev = running;
    task *next = pick_next();
    if (!next || next == prev)
        return;
    // Set before the switch, because kcore_switch_stack returns here only once `prev` is chosen
    // again.
    running = next;
    kcore_switch_stack(&prev->saved_sp, next->saved_sp);
}

void yield()
{
    irq_guard guard;
    if (running->state == task_state::running) {
        running->run_node.unlink();
        run_queue.push_back(&running->run_node);
    }
    schedule();
}

// The task leaves the run queue before schedule(), so the call returns only after task_wake_locked
// has queued it again.
void task_block_locked(unsigned long timeout_ticks)
{
    task *t = running;
    t->state = task_state::blocked;
    t->timed_out = false;
    t->run_node.unlink();
    if (timeout_ticks) {
        t->wake_at = jiffies + timeout_ticks;
        sleepers.push_back(&t->timer_node);
    }
    schedule();
}

void task_wake_locked(task *t)
{
    // Ignoring a task that is not blocked keeps a second wake-up from queueing run_node twice.
    if (t->state != task_state::blocked)
        return;
    if (t->timer_node.linked())
        t->timer_node.unlink();
    t->state = task_state::running;
    run_queue.push_back(&t->run_node);
    if (t->prio > running->prio)
        resched_pending = true;
}

void task_set_prio_locked(task *t, int prio)
{
    t->prio = prio;
    if (t->state == task_state::running && t != running && prio > running->prio)
        resched_pending = true;
    if (t == running && prio < running->prio)
        resched_pending = true;
    if (t == running) {
        // A lowered task may no longer be the best choice.
        task *best = pick_next();
        if (best && best->prio > prio)
            resched_pending = true;
    }
}

scoped_prio::scoped_prio(int prio) : saved(running->base_prio)
{
    irq_guard guard;
    // The base changes too, since inherited_prio starts from it whenever a lock recomputes the
    // priority.
    running->base_prio = prio;
    task_set_prio_locked(running, prio);
}

scoped_prio::~scoped_prio()
{
    {
        irq_guard guard;
        running->base_prio = saved;
        task_set_prio_locked(running, saved);
    }
    resched_if_needed();
}

void sleep_ticks(unsigned long ticks)
{
    irq_guard guard;
    // Zero would mean no time-out and leave the task asleep with no tick to wake it, so it becomes
    // one tick.
    task_block_locked(ticks ? ticks : 1);
}

void msleep(unsigned long ms) { sleep_ticks(msecs_to_jiffies(ms)); }

void resched_if_needed()
{
    if (resched_pending && running->preempt_count == 0 && cpu::irqs_enabled())
        schedule();
}

void preempt_disable() { running->preempt_count++; }
void preempt_enable()
{
    running->preempt_count--;
    resched_if_needed();
}

void scheduler_tick()
{
    for (list_node *n = sleepers.next; n != &sleepers;) {
        task *t = container_of(n, task, timer_node);
        // Step on before waking: task_wake_locked unlinks timer_node, which then points at itself
        // and would trap the loop.
        n = n->next;
        if (!time_after(t->wake_at, jiffies)) {
            t->timed_out = true;
            task_wake_locked(t);
        }
    }
    // Round robin among equals: the running task goes behind its peers.
    if (running->state == task_state::running) {
        running->run_node.unlink();
        run_queue.push_back(&running->run_node);
        // With a peer at the same priority the peer now comes first and is picked; with only lower
        // ones the running task still is.
        task *best = pick_next();
        if (best != running)
            resched_pending = true;
    }
}

void preempt_on_irq_exit(bool interrupted_irqs_on)
{
    if (resched_pending && interrupted_irqs_on && running->preempt_count == 0)
        schedule();
}

extern "C" [[noreturn]] void thread_start(void (*fn)(void *), void *arg)
{
    cpu::irq_enable();
    fn(arg);
    // Off until the switch, so that no tick finds the task dead but still queued.
    cpu::irq_disable();
    running->state = task_state::dead;
    running->run_node.unlink();
    zombies.push_back(&running->run_node);
    schedule();
    panic("dead thread %s was scheduled", running->name);
}

task *kthread_run(void (*fn)(void *), void *arg, const char *name, int prio)
{
    {
        irq_guard guard;
        reap_zombies();
    }
    auto *t = static_cast<task *>(kzalloc(sizeof(task)));
    if (!t)
        return nullptr;
    void *stack = alloc_pages(THREAD_STACK_ORDER);
    if (!stack) {
        kfree(t);
        return nullptr;
    }
    // kzalloc runs no constructors, and a null link would make linked() true.
    t->run_node.init();
    t->wait_node.init();
    t->timer_node.init();
    t->name = name;
    t->base_prio = t->prio = prio;
    t->stack = stack;
    t->stack_pages_order = THREAD_STACK_ORDER;
    // Builds the frame of a task that was switched out, so that the first switch to it lands in
    // the trampoline. Nine 8-byte words are pushed, which puts saved_sp 72 bytes below the stack's
    // top.
    u64 *sp = reinterpret_cast<u64 *>(static_cast<char *>(stack) + (PAGE_SIZE << THREAD_STACK_ORDER));
    *--sp = 0; // keeps the trampoline's frame aligned like a call's
    *--sp = reinterpret_cast<u64>(&kcore_thread_trampoline);
    *--sp = 0;                            // rbp
    *--sp = 0;                            // rbx
    *--sp = reinterpret_cast<u64>(fn);    // r12
    *--sp = reinterpret_cast<u64>(arg);   // r13
    *--sp = 0;                            // r14
    *--sp = 0;                            // r15
    *--sp = 0x2;                          // flags: interrupts off until thread_start
    t->saved_sp = reinterpret_cast<u64>(sp);
    {
        irq_guard guard;
        t->state = task_state::running;
        run_queue.push_back(&t->run_node);
        if (prio > running->prio)
            resched_pending = true;
    }
    resched_if_needed();
    return t;
}
