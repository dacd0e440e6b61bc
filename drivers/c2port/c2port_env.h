// What the C2 port core takes from its surroundings beyond the imported services: local interrupt
// switching and this processor's copy of per-processor data. In the module both go to the kernel
// core (pv_ops call sites the loader patches, the %gs-relative processor offset); the hosted build
// of the same sources, for tests, calls pv_ops directly and has a single processor.
#pragma once
#include <kavon/error_numbers.h>
#include <kavon/kernel/module_helpers.h>

#ifdef KAVON_MODNAME
template <class T> inline T *c2port_this_cpu_ptr(T *percpu)
{
    unsigned long off;
    // Absolute %gs-relative load: this_cpu_off's address is an offset into the per-processor area.
    asm volatile("movq %%gs:this_cpu_off, %0" : "=r"(off));
    return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(percpu) + off);
}
#else
inline void local_irq_disable() { pv_ops.irq.irq_disable(); }
inline void local_irq_enable() { pv_ops.irq.irq_enable(); }
template <class T> inline T *c2port_this_cpu_ptr(T *percpu) { return percpu; }
#define __init
#define __exit
#define EXPORT_SYMBOL(sym)
#endif

inline void c2port_udelay(unsigned long us) { udelay(us); }
