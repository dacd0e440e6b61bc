// Port access of the 8255 support: the instructions in the module build, functions the tests'
// fake provides in host builds.
#pragma once
#include <kavon/ktl/types.h>

#if KAVON_FREESTANDING
inline void vemoti_outb(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
#else
extern "C" void vemoti_outb(u8 value, u16 port);
#endif
