// The chip's register port seam on the machine: the processor's port instructions, inlined
// into the library (host tests declare the same two functions and answer from a simulated chip).
#pragma once
#include <kavon/ktl/types.h>

namespace ns8390::io {

[[gnu::always_inline]] inline u8 inb(unsigned long port)
{
    u8 value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(u16(port)));
    return value;
}

[[gnu::always_inline]] inline void outb(u8 value, unsigned long port)
{
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"(u16(port)));
}

// Strings of 16-bit words through one port, for boards with a word-wide data port.
[[gnu::always_inline]] inline void insw(unsigned long port, void *buf, unsigned long count)
{
    asm volatile("rep insw" : "+D"(buf), "+c"(count) : "d"(u16(port)) : "memory");
}

[[gnu::always_inline]] inline void outsw(unsigned long port, const void *buf, unsigned long count)
{
    asm volatile("rep outsw" : "+S"(buf), "+c"(count) : "d"(u16(port)) : "memory");
}

} // namespace ns8390::io
