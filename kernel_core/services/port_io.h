// 32-bit port accesses of PCI configuration mechanism 1 (the byte accesses are in arch/cpu.h).
#pragma once
#include <kavon/ktl/types.h>

namespace pio {
inline u32 inl(u16 port)
{
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void outl(u16 port, u32 v) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
} // namespace pio
