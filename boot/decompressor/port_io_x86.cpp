/*
 * Each function issues one port instruction, with a signature matching its port_io_ops member so
 * it can be installed there.
 */
#include "port_io.h"

extern "C" u8 port_in_byte(u16 port)
{
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

extern "C" void port_out_byte(u8 value, u16 port) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }

extern "C" void port_out_word(u16 value, u16 port) { asm volatile("outw %0, %1" ::"a"(value), "Nd"(port)); }
