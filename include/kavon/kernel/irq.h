// Interrupt lines as drivers use them: threaded handlers (the primary handler runs in the
// interrupt and may ask for the thread), masking with and without waiting for a running handler.
#pragma once
#include <kavon/ktl/types.h>

extern "C" {

enum irqreturn_t : int { IRQ_NONE = 0, IRQ_HANDLED = 1, IRQ_WAKE_THREAD = 2 };
using irq_handler_t = irqreturn_t (*)(int irq, void *dev);

// 0, -EINVAL (no such line, or neither handler given), -EBUSY (the line is taken) or -ENOMEM.
// handler may be null when thread_fn is given (the line then always wakes the thread).
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char *name, void *dev);
// Returns once a thread function of the line still running has finished.
void free_irq(unsigned int irq, void *dev);

void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);

} // extern "C"
