#include "irq/irq.h"
#include "irq/pic8259.h"
#include "log/printk.h"
#include "sched/sched.h"
#include "sched/wait.h"

namespace {
struct irq_desc {
    irq_handler_t handler;
    irq_handler_t thread_fn;
    void *dev;
    const char *name;
    task *thread;
    wait_queue_head thread_wait;
    bool thread_pending;    // the primary handler asked for the thread
    volatile bool in_thread; // the thread function is running
    int depth;              // disable count; the line is masked while > 0
    bool oneshot_masked;    // masked between primary handler and thread
    u64 count;
};
irq_desc descs[NR_IRQS];

void update_mask(unsigned irq)
{
    irq_desc &d = descs[irq];
    if (d.depth > 0 || d.oneshot_masked || (!d.handler && !d.thread_fn))
        pic_mask(irq);
    else
        pic_unmask(irq);
}

void irq_thread(void *arg)
{
    auto *d = static_cast<irq_desc *>(arg);
    unsigned irq = static_cast<unsigned>(d - descs);
    for (;;) {
        wait_event(d->thread_wait, [d] { return d->thread_pending; });
        irq_handler_t fn;
        void *dev;
        {
            irq_guard guard;
            d->thread_pending = false;
            d->in_thread = true;
            fn = d->thread_fn; // null when the line was freed meanwhile
            dev = d->dev;
        }
        if (fn)
            fn(static_cast<int>(irq), dev);
        irq_guard guard;
        d->in_thread = false;
        d->oneshot_masked = false;
        update_mask(irq);
    }
}
} // namespace

void irq_init()
{
    pic_init(IRQ_VECTOR_BASE);
    for (auto &d : descs)
        init_waitqueue_head(&d.thread_wait);
}

int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long, const char *name, void *dev)
{
    if (irq >= NR_IRQS || irq == 2 || (!handler && !thread_fn))
        return -22;
    irq_desc &d = descs[irq];
    if (d.handler || d.thread_fn)
        return -16;
    // A line's thread outlives free_irq, parked on its wait queue, and serves the next request.
    if (thread_fn && !d.thread) {
        d.thread = kthread_run(irq_thread, &d, name, PRIO_IRQ_THREAD);
        if (!d.thread)
            return -12;
    } else if (thread_fn) {
        d.thread->name = name;
    }
    irq_guard guard;
    d.handler = handler;
    d.thread_fn = thread_fn;
    d.dev = dev;
    d.name = name;
    update_mask(irq);
    return 0;
}

void free_irq(unsigned irq, void *dev)
{
    if (irq >= NR_IRQS)
        return;
    irq_desc &d = descs[irq];
    {
        irq_guard guard;
        if (d.dev != dev)
            return;
        d.handler = nullptr;
        d.thread_fn = nullptr;
        update_mask(irq);
    }
    // The caller may free `dev` next: a thread function still running must finish first.
    while (d.in_thread && current_task() != d.thread)
        sleep_ticks(1);
}

void irq_dispatch(unsigned irq, trap_frame *)
{
    if (pic_is_spurious(irq))
        return;
    irq_desc &d = descs[irq];
    d.count++;
    irqreturn_t r = d.handler ? d.handler(static_cast<int>(irq), d.dev) : IRQ_WAKE_THREAD;
    if (r == IRQ_WAKE_THREAD && d.thread_fn) {
        // Level-triggered devices keep asserting until the thread has served them.
        d.oneshot_masked = true;
        update_mask(irq);
        d.thread_pending = true;
        wake_up(&d.thread_wait);
    }
    pic_eoi(irq);
}

extern "C" void disable_irq_nosync(unsigned int irq)
{
    if (irq >= NR_IRQS)
        return;
    irq_guard guard;
    descs[irq].depth++;
    update_mask(irq);
}

extern "C" void disable_irq(unsigned int irq)
{
    disable_irq_nosync(irq);
    if (irq >= NR_IRQS)
        return;
    // A primary handler cannot be running here (one processor, called from a thread); wait for
    // the thread function to finish.
    irq_desc &d = descs[irq];
    while (d.in_thread || d.thread_pending)
        sleep_ticks(1);
}

extern "C" void enable_irq(unsigned int irq)
{
    if (irq >= NR_IRQS)
        return;
    irq_guard guard;
    irq_desc &d = descs[irq];
    if (d.depth == 0) {
        pr_warn("unbalanced enable for IRQ %u\n", irq);
        return;
    }
    d.depth--;
    update_mask(irq);
}
