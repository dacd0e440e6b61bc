// This processor's instance of a per-processor object: the object's per-processor address plus
// this processor's offset, which the kernel core keeps at %gs:this_cpu_off. Host builds read a
// plain variable of that name instead (the tests' fake sets it).
#pragma once
#include <kavon/kernel/services.h>

inline unsigned long dummy_this_cpu_offset()
{
#if KAVON_FREESTANDING
    unsigned long off;
    asm volatile("movq %%gs:%c1, %0" : "=r"(off) : "i"(&this_cpu_off));
    return off;
#else
    return this_cpu_off;
#endif
}

template <class T> inline T *dummy_this_cpu_ptr(T *percpu)
{
    return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(percpu) + dummy_this_cpu_offset());
}
