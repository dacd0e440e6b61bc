// A test board: one C2 port, "c2port_sim", whose lines go to a simulated C2 target in memory
// (c2_target.cpp) instead of pins. Loaded after the C2 port core, it lets a boot script drive the
// port's attributes end to end: identification, flash access, erase, block writes and reads.
#include <kavon/c2port.h>
#include <kavon/kernel/module_helpers.h>
#include <kavon/module/module.h>

#include "c2_target.h"

namespace {

// The target's timing is judged on the processor's time-stamp counter, calibrated at load
// against the kernel's own microsecond delay.
u64 c2port_sim_tsc_per_us = 1;

u64 c2port_sim_rdtsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return u64(hi) << 32 | lo;
}

u64 c2port_sim_now_ns()
{
    u64 t = c2port_sim_rdtsc();
    return t / c2port_sim_tsc_per_us * 1000 + t % c2port_sim_tsc_per_us * 1000 / c2port_sim_tsc_per_us;
}

// The counter's rate from the shortest of a few timed delays: a delay never ends early, and one
// during which the emulator's host ran something else ends late, so a single one may make the
// target's clock run slow, and the core's reset pulse or its wait after enabling flash
// programming look too short.
u64 c2port_sim_calibrate()
{
    constexpr unsigned trial_us = 125;
    u64 shortest = ~u64(0);
    for (int i = 0; i < 16; i++) {
        u64 start = c2port_sim_rdtsc();
        udelay(trial_us);
        u64 took = c2port_sim_rdtsc() - start;
        shortest = took < shortest ? took : shortest;
    }
    u64 per_us = shortest / trial_us;
    return per_us ? per_us : 1;
}

// The processor's interrupt flag, as the target needs it at each clock edge.
bool c2port_sim_irqs_off()
{
    unsigned long flags;
    asm volatile("pushfq; popq %0" : "=r"(flags) : : "memory");
    return !(flags & 0x200);
}

} // namespace

extern "C" {

// 16 KiB of flash in 32 blocks of 512 bytes, erased at load.
static u8 c2port_sim_flash[32 * 512];
static constinit c2sim::C2Target c2port_sim_target(c2port_sim_flash, sizeof c2port_sim_flash, 0x0f, 0x02);
static c2port_device *c2port_sim_port;

static void c2port_sim_error(void *, const char *what)
{
    _printk("\0014c2port_sim: protocol error: %s\n", what);
}

static void c2port_sim_set_access(c2port_device *, int on) { c2port_sim_target.set_access(on); }
static void c2port_sim_c2d_dir(c2port_device *, int dir) { c2port_sim_target.set_direction(dir); }
static int c2port_sim_c2d_get(c2port_device *) { return c2port_sim_target.get_data(); }
static void c2port_sim_c2d_set(c2port_device *, int level) { c2port_sim_target.set_data(level); }
static void c2port_sim_c2ck_set(c2port_device *, int level)
{
    c2port_sim_target.set_clock(level, c2port_sim_now_ns(), c2port_sim_irqs_off());
}

static c2port_ops c2port_sim_ops = {
    512, 32, c2port_sim_set_access, c2port_sim_c2d_dir, c2port_sim_c2d_get, c2port_sim_c2d_set, c2port_sim_c2ck_set,
};

static int __init c2port_sim_init(void)
{
    c2port_sim_tsc_per_us = c2port_sim_calibrate();

    for (u8 &b : c2port_sim_flash)
        b = 0xff;
    // A guest's clock pulses may be stretched by the emulator, however briefly interrupts are off;
    // the target tells those from the ones the guest itself lets run long by the interrupt flag.
    c2port_sim_target.stretch_tolerant = true;
    c2port_sim_target.error_hook = c2port_sim_error;

    c2port_device *port = c2port_device_register("c2port_sim", &c2port_sim_ops, nullptr);
    if (IS_ERR(port))
        return int(PTR_ERR(port));
    c2port_sim_port = port;
    return 0;
}

static void __exit c2port_sim_exit(void)
{
    c2port_device_unregister(c2port_sim_port);
    // Always reported: a scenario checks there were none, and shows how often the emulator
    // stretched a clock pulse past the reset length while interrupts were off.
    _printk("\0016c2port_sim: %d protocol errors, %d of %d clock pulses stretched\n",
            c2port_sim_target.error_count, c2port_sim_target.stretched, c2port_sim_target.strobes);
}

} // extern "C"

module_init(c2port_sim_init);
module_exit(c2port_sim_exit);
MODULE_DESCRIPTION("Simulated C2 target board for tests");
MODULE_AUTHOR("Kavon developers");
