// Interrupt lines of the two 8259 controllers (vectors 0x20..0x2f), with threaded handlers: the
// primary handler runs in the interrupt and may ask for its thread, which runs the thread
// function with the line masked until it returns.
#pragma once
#include <kavon/kernel/interrupt.h>
#include <kavon/ktl/types.h>

struct trap_frame;

inline constexpr int IRQ_VECTOR_BASE = 0x20;
inline constexpr int NR_IRQS = 16;

void idt_init();
void irq_init();
extern "C" {
// handler may be null when thread_fn is given (the line then always wakes the thread). C names:
// board drivers import both.
int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char *name, void *dev);
void free_irq(unsigned irq, void *dev);
}
inline int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char *name,
                       void *dev)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
extern "C" {
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
}

// Called by trap_dispatch for vectors of the controllers.
void irq_dispatch(unsigned irq, trap_frame *frame);
