// Interrupt handler types, shared by the kernel core's interrupt lines and the modules whose
// handlers they call.
#pragma once

// What a line's handler returns: not its device's interrupt, handled, or wake its thread.
enum irqreturn_t { IRQ_NONE = 0, IRQ_HANDLED = 1, IRQ_WAKE_THREAD = 2 };
using irq_handler_t = irqreturn_t (*)(int irq, void *dev);
