// The periodic tick (i8254 channel 0 on IRQ 0) and busy-wait delays calibrated against it.
#pragma once
#include <kavon/ktl/types.h>

void timer_init();
// Measures the time-stamp counter against the tick; needs interrupts on.
void delay_calibrate();
u64 tsc_hz();
void udelay(u64 us);
extern "C" void __const_udelay(unsigned long loops);
