/*
 * Drives the periodic tick and provides busy-wait delays. timer_init programs the timer and
 * installs the handler that advances jiffies; delay_calibrate must follow it, as it counts those
 * ticks to find the time-stamp counter's rate, which the delays then use.
 */
#include "time/timer.h"
#include "arch/cpu.h"
#include "irq/irq.h"
#include "log/printk.h"
#include "sched/sched.h"
#include "time/jiffies.h"

extern "C" volatile unsigned long jiffies;
volatile unsigned long jiffies;

namespace {
constexpr u32 PIT_HZ = 1193182;
constexpr u16 PIT_CH0 = 0x40, PIT_CMD = 0x43;
u64 tsc_per_second;

irqreturn_t timer_interrupt(int, void *)
{
    // Counted first, so code run from scheduler_tick sees the new tick.
    jiffies = jiffies + 1;
    scheduler_tick();
    return IRQ_HANDLED;
}
} // namespace

void timer_init()
{
    // Adding half of HZ rounds to the nearest divisor: an HZ of 250 would give 4773, not 4772. The
    // result must fit the two bytes written below.
    u32 divisor = (PIT_HZ + HZ / 2) / HZ;
    cpu::outb(PIT_CMD, 0x34); // channel 0, low/high byte, rate generator
    cpu::outb(PIT_CH0, divisor & 0xff);
    cpu::outb(PIT_CH0, divisor >> 8);
    if (request_irq(0, timer_interrupt, 0, "timer", nullptr) != 0)
        panic("cannot install the timer interrupt");
}

void delay_calibrate()
{
    constexpr unsigned long ticks = 25;
    unsigned long start = jiffies;
    // Starts on a tick edge, so that no partial tick enters the measurement. Without running tick
    // interrupts this loop never ends.
    while (jiffies == start)
        cpu::pause();
    u64 t0 = cpu::rdtsc();
    start = jiffies;
    while (jiffies - start < ticks)
        cpu::pause();
    u64 t1 = cpu::rdtsc();
    tsc_per_second = (t1 - t0) * HZ / ticks;
    pr_info("delay: time-stamp counter %lu.%03lu MHz\n", tsc_per_second / 1000000,
            tsc_per_second / 1000 % 1000);
}

u64 tsc_hz() { return tsc_per_second; }

// loops / 2^32 seconds, busy-waiting on the time-stamp counter; safe with interrupts off.
extern "C" void __const_udelay(unsigned long loops)
{
    // Before calibration a rate of 1 GHz is assumed. The 128-bit product keeps long delays from
    // overflowing.
    u64 hz = tsc_per_second ? tsc_per_second : 1000000000;
    u64 cycles = static_cast<u64>((static_cast<unsigned __int128>(loops) * hz) >> 32);
    u64 start = cpu::rdtsc();
    while (cpu::rdtsc() - start < cycles)
        cpu::pause();
}

// 0x10c7 is 4295, which is 2^32 / 1000000 rounded up, so the conversion does not shorten the
// delay.
void udelay(u64 us) { __const_udelay(us * 0x10c7); }
