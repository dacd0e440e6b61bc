/*
 * Wraps pause and an endless hlt loop as plain functions.
 */
#include "cpu.h"

void cpu_relax() { asm volatile("pause" ::: "memory"); }

void cpu_halt_forever()
{
    for (;;)
        asm volatile("hlt" ::: "memory");
}
