// "check NAME...": the kernel's self-checks, one result line each ("check NAME: ok" or
// "check NAME: FAIL (why)"). A failed check counts as a failed command.
#include "arch/cpu.h"
#include "arch/layout.h"
#include <kavon/ktl/utility.h>
#include "boot/bootdata.h"
#include "init/kernel.h"
#include "initrd/cpio.h"
#include "irq/irq.h"
#include "lib/klib.h"
#include "lib/random.h"
#include "mm/direct_map.h"
#include "mm/kmalloc.h"
#include "mm/module_area.h"
#include "mm/page_alloc.h"
#include "sched/rtmutex.h"
#include "sched/sched.h"
#include "sched/wait.h"
#include "script/script.h"
#include "time/jiffies.h"
#include "time/timer.h"

namespace {
struct check_result {
    bool ok;
    char why[96];
};

check_result pass() { return {true, ""}; }

check_result fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
check_result fail(const char *fmt, ...)
{
    check_result r{false, ""};
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r.why, sizeof(r.why), fmt, ap);
    va_end(ap);
    return r;
}

// Extra lines a check prints before its result.
script_context *check_ctx;
void ctx_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ctx_note(const char *fmt, ...)
{
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (check_ctx)
        check_ctx->printf("%s\n", buf);
}

// Busy for `ms` milliseconds of ticks, never yielding: only preemption lets others run.
void spin_ms(unsigned long ms)
{
    unsigned long until = jiffies + msecs_to_jiffies(ms);
    while (time_after(until, jiffies))
        cpu::pause();
}

// Both tasks finish before the check returns; they report through this.
struct done_flags {
    wait_queue_head wq;
    volatile int done;
};

void mark_done(done_flags &d)
{
    {
        irq_guard guard;
        d.done = d.done + 1;
    }
    wake_up(&d.wq);
}

bool wait_done(done_flags &d, int n, unsigned long ms)
{
    return wait_event_timeout(d.wq, [&] { return d.done >= n; }, msecs_to_jiffies(ms)) != 0;
}

// Runs `setup` above every thread it starts, so that they all exist before any of them runs.
template <class Fn> void with_raised_priority(Fn setup)
{
    scoped_prio raised(60);
    setup();
}

// --- timer ---------------------------------------------------------------------------------
check_result check_timer()
{
    unsigned long j0 = jiffies;
    msleep(100);
    unsigned long slept = jiffies - j0;
    if (slept < msecs_to_jiffies(100))
        return fail("100 ms sleep returned after %lu ticks", slept);
    // Ticks also arrive while the processor is busy. The bound only catches a dead timer: it is
    // far beyond any slow emulator, so nothing here depends on the machine's speed.
    if (!tsc_hz())
        return fail("delay not calibrated");
    j0 = jiffies;
    u64 start = cpu::rdtsc(), limit = tsc_hz() * 30;
    while (jiffies - j0 < 5) {
        if (cpu::rdtsc() - start > limit)
            return fail("no ticks during 30 s of busy waiting (%lu)", jiffies - j0);
        cpu::pause();
    }
    return pass();
}

// --- preemption ----------------------------------------------------------------------------
struct preempt_state {
    done_flags d;
    volatile u64 count[2];
    volatile bool saw_other[2];
};

struct spinner_arg {
    preempt_state *s;
    int me;
};

void spinner(void *p)
{
    auto *a = static_cast<spinner_arg *>(p);
    preempt_state *s = a->s;
    int other = 1 - a->me;
    u64 seen = s->count[other];
    // Both keep running until each has seen the other move, not for a fixed time: under a
    // hypervisor that stalls the guest a fixed window can pass before the other one ran at all.
    // The bound only ends a scheduler that never preempts.
    unsigned long until = jiffies + msecs_to_jiffies(2000);
    while (time_after(until, jiffies) && !(s->saw_other[0] && s->saw_other[1])) {
        s->count[a->me] = s->count[a->me] + 1;
        if (s->count[other] != seen)
            s->saw_other[a->me] = true;
        seen = s->count[other];
    }
    mark_done(s->d);
}

check_result check_preempt()
{
    static preempt_state s;
    static spinner_arg args[2];
    s = {};
    init_waitqueue_head(&s.d.wq);
    bool started = true;
    with_raised_priority([&] {
        for (int i = 0; i < 2; i++) {
            args[i] = {&s, i};
            started = started && kthread_run(spinner, &args[i], i ? "spin-b" : "spin-a", PRIO_NORMAL + 5);
        }
    });
    if (!started)
        return fail("no memory for threads");
    if (!wait_done(s.d, 2, 5000))
        return fail("spinners did not finish");
    if (!s.saw_other[0] || !s.saw_other[1])
        return fail("no interleaving (a %lu, b %lu)", s.count[0], s.count[1]);
    return pass();
}

// --- priority inheritance ------------------------------------------------------------------
// Low takes the lock and works 100 ms; High then waits for it; Medium, between the two, works
// 300 ms without sleeping. Without inheritance Medium keeps Low (and so High) off the processor
// until it is done; with it Low runs at High's priority and High gets the lock first.
struct pi_state {
    done_flags d;
    mutex lock;
    task *low;
    volatile bool low_locked;
    volatile int low_prio_seen;
    volatile unsigned long high_got_lock;
    volatile unsigned long medium_done;
};
constexpr int PI_LOW = 20, PI_MEDIUM = 30, PI_HIGH = 40;

void pi_low(void *p)
{
    auto *s = static_cast<pi_state *>(p);
    mutex_lock(&s->lock);
    s->low_locked = true;
    unsigned long until = jiffies + msecs_to_jiffies(100);
    while (time_after(until, jiffies)) {
        if (s->low->prio > s->low_prio_seen)
            s->low_prio_seen = s->low->prio;
        cpu::pause();
    }
    mutex_unlock(&s->lock);
    mark_done(s->d);
}

void pi_high(void *p)
{
    auto *s = static_cast<pi_state *>(p);
    mutex_lock(&s->lock);
    s->high_got_lock = jiffies;
    mutex_unlock(&s->lock);
    mark_done(s->d);
}

void pi_medium(void *p)
{
    auto *s = static_cast<pi_state *>(p);
    spin_ms(300);
    s->medium_done = jiffies;
    mark_done(s->d);
}

check_result check_pi()
{
    static pi_state s;
    s = {};
    init_waitqueue_head(&s.d.wq);
    rt_mutex_base_init(&s.lock.rtmutex);
    task *medium = nullptr;
    with_raised_priority([&] {
        s.low = kthread_run(pi_low, &s, "pi-low", PI_LOW);
        while (s.low && !s.low_locked)
            sleep_ticks(1); // Low runs while this waits, and takes the lock
        task *high = s.low ? kthread_run(pi_high, &s, "pi-high", PI_HIGH) : nullptr;
        medium = high ? kthread_run(pi_medium, &s, "pi-medium", PI_MEDIUM) : nullptr;
    });
    if (!medium)
        return fail("no memory for threads");
    if (!wait_done(s.d, 3, 5000))
        return fail("scenario did not finish");
    if (s.low_prio_seen != PI_HIGH)
        return fail("lock owner ran at priority %d, not %d", s.low_prio_seen, PI_HIGH);
    if (!time_after(s.medium_done, s.high_got_lock))
        return fail("high waited for medium (lock at %lu, medium done at %lu)", s.high_got_lock,
                    s.medium_done);
    return pass();
}

// --- wait queue with time-out --------------------------------------------------------------
struct waker_state {
    wait_queue_head *wq;
    volatile bool flag;
};

void waker(void *p)
{
    auto *w = static_cast<waker_state *>(p);
    sleep_ticks(5);
    {
        irq_guard guard;
        w->flag = true;
    }
    wake_up(w->wq);
}

check_result check_waittimeout()
{
    static wait_queue_head wq;
    init_waitqueue_head(&wq);
    constexpr unsigned long timeout = 20;
    unsigned long j0 = jiffies;
    long r = wait_event_timeout(wq, [] { return false; }, timeout);
    unsigned long waited = jiffies - j0;
    if (r != 0 || waited < timeout)
        return fail("time-out returned %ld after %lu ticks", r, waited);
    static waker_state w;
    w = {&wq, false};
    if (!kthread_run(waker, &w, "waker", PRIO_NORMAL))
        return fail("no memory for a thread");
    j0 = jiffies;
    r = wait_event_timeout(wq, [] { return w.flag; }, HZ);
    if (r == 0 || jiffies - j0 >= HZ)
        return fail("wake-up missed (returned %ld)", r);
    return pass();
}

// --- threaded interrupt (CMOS clock periodic interrupt, line 8) ----------------------------
struct rtc_state {
    wait_queue_head wq;
    volatile int primary;
    volatile int threaded;
    volatile bool in_thread_context;
};
rtc_state rtc;

u8 cmos_read(u8 reg)
{
    cpu::outb(0x70, 0x80 | reg); // bit 7 keeps NMIs masked while the index is set
    return cpu::inb(0x71);
}
void cmos_write(u8 reg, u8 v)
{
    cpu::outb(0x70, 0x80 | reg);
    cpu::outb(0x71, v);
}

irqreturn_t rtc_primary(int, void *)
{
    cmos_read(0x0c); // acknowledges the interrupt: the clock raises the next only after this
    rtc.primary = rtc.primary + 1;
    return IRQ_WAKE_THREAD;
}

irqreturn_t rtc_thread(int, void *)
{
    task *t = current_task();
    rtc.in_thread_context = t && strcmp(t->name, "irq/8-rtc") == 0 && cpu::irqs_enabled();
    rtc.threaded = rtc.threaded + 1;
    wake_up(&rtc.wq);
    return IRQ_HANDLED;
}

check_result check_irqthread()
{
    rtc = {};
    init_waitqueue_head(&rtc.wq);
    int r = request_threaded_irq(8, rtc_primary, rtc_thread, 0, "irq/8-rtc", &rtc);
    if (r)
        return fail("request_threaded_irq: %d", r);
    {
        irq_guard guard;
        cmos_write(0x0a, (cmos_read(0x0a) & 0xf0) | 0x0f); // 2 Hz .. slowest periodic rate
        cmos_write(0x0a, (cmos_read(0x0a) & 0xf0) | 0x06); // 1024 Hz
        cmos_write(0x0b, cmos_read(0x0b) | 0x40);          // periodic interrupt on
        cmos_read(0x0c);
    }
    long left = wait_event_timeout(rtc.wq, [] { return rtc.threaded >= 5; }, HZ);
    // A disabled line stays quiet (its thread has finished when disable_irq returns) and
    // comes back with enable_irq.
    int quiet_primary = -1, resumed = 0;
    if (left) {
        disable_irq(8);
        int before = rtc.primary;
        msleep(50);
        quiet_primary = rtc.primary - before;
        int threaded = rtc.threaded;
        enable_irq(8);
        left = wait_event_timeout(rtc.wq, [threaded] { return rtc.threaded >= threaded + 3; }, HZ);
        resumed = rtc.threaded - threaded;
    }
    {
        irq_guard guard;
        cmos_write(0x0b, cmos_read(0x0b) & ~0x40);
        cmos_read(0x0c);
    }
    free_irq(8, &rtc);
    if (!left)
        return fail("thread ran %d times for %d interrupts", rtc.threaded, rtc.primary);
    if (!rtc.in_thread_context)
        return fail("handler did not run in its thread with interrupts on");
    if (quiet_primary != 0)
        return fail("%d interrupts while the line was disabled", quiet_primary);
    if (resumed < 3)
        return fail("line did not come back after enable_irq");
    return pass();
}

// --- read-write semaphore ------------------------------------------------------------------
struct rwsem_state {
    done_flags d;
    rw_semaphore sem;
    volatile int readers_in;
    volatile int max_readers;
    volatile bool writer_in;
    volatile bool overlap;
};

void rwsem_reader(void *p)
{
    auto *s = static_cast<rwsem_state *>(p);
    down_read(&s->sem);
    {
        irq_guard guard;
        s->readers_in = s->readers_in + 1;
        if (s->readers_in > s->max_readers)
            s->max_readers = s->readers_in;
        if (s->writer_in)
            s->overlap = true;
    }
    // Stay until the other reader is in as well (bounded): a fixed sleep could end before a
    // stalled guest ever ran the second reader, which would look like readers not sharing.
    for (unsigned long until = jiffies + msecs_to_jiffies(2000);
         s->readers_in < 2 && time_after(until, jiffies);)
        msleep(5);
    msleep(10);
    {
        irq_guard guard;
        s->readers_in = s->readers_in - 1;
    }
    up_read(&s->sem);
    mark_done(s->d);
}

void rwsem_writer(void *p)
{
    auto *s = static_cast<rwsem_state *>(p);
    down_write(&s->sem);
    s->writer_in = true;
    if (s->readers_in)
        s->overlap = true;
    msleep(20);
    s->writer_in = false;
    up_write(&s->sem);
    mark_done(s->d);
}

check_result check_rwsem()
{
    static rwsem_state s;
    s = {};
    init_waitqueue_head(&s.d.wq);
    init_rwsem(&s.sem);
    bool started = true;
    with_raised_priority([&] {
        started = kthread_run(rwsem_reader, &s, "rw-reader-a", PRIO_NORMAL + 1) &&
                  kthread_run(rwsem_reader, &s, "rw-reader-b", PRIO_NORMAL + 1) &&
                  kthread_run(rwsem_writer, &s, "rw-writer", PRIO_NORMAL + 1);
    });
    if (!started)
        return fail("no memory for threads");
    if (!wait_done(s.d, 3, 6000))
        return fail("readers and writer did not finish");
    if (s.overlap)
        return fail("writer held the semaphore together with readers");
    if (s.max_readers != 2)
        return fail("readers did not share the semaphore (at most %d)", s.max_readers);
    return pass();
}

// --- memory handed over --------------------------------------------------------------------
check_result check_handover()
{
    // Every entry leaves floating point as the boot path sets it up: errors as exceptions (NE),
    // WAIT checking TS (MP), no emulation, nothing pending a switch.
    constexpr u64 CR0_MP = 1u << 1, CR0_EM = 1u << 2, CR0_TS = 1u << 3, CR0_NE = 1u << 5;
    u64 cr0 = cpu::read_cr0();
    if ((cr0 & (CR0_MP | CR0_NE)) != (CR0_MP | CR0_NE) || (cr0 & (CR0_EM | CR0_TS)))
        return fail("CR0 0x%lx: NE and MP must be set, EM and TS clear", cr0);
    if (boot_command_line[COMMAND_LINE_SIZE - 1] != 0)
        return fail("command line copy not terminated");
    if (kernel_boot.cmdline_phys) {
        const char *orig = static_cast<const char *>(phys_to_virt(kernel_boot.cmdline_phys));
        if (strncmp(orig, boot_command_line, COMMAND_LINE_SIZE - 1) != 0)
            return fail("command line differs from the boot path's");
    }
    if (kernel_boot.ramdisk.empty())
        return fail("no RAM disk");
    cpio_reader reader(kernel_boot.ramdisk);
    cpio_entry e;
    cpio_status s;
    u32 files = 0;
    while ((s = reader.next(e)) == cpio_status::ok)
        files++;
    if (s != cpio_status::end || !reader.trailer_seen())
        return fail("RAM disk: %s after %u entries", cpio_status_text(s), files);
    // No page of the RAM disk or the command line may be on the allocator's free lists.
    for (u32 i = 0; i < kernel_boot.usable.count; i++) {
        const mem_range &r = kernel_boot.usable.r[i];
        u64 rd = kernel_boot.ramdisk_phys, rd_end = rd + kernel_boot.ramdisk.size();
        if (r.start < rd_end && rd < r.end)
            return fail("RAM disk overlaps free memory");
        u64 cl = kernel_boot.cmdline_phys;
        if (cl && r.start < cl + COMMAND_LINE_SIZE && cl < r.end)
            return fail("command line overlaps free memory");
    }
    return pass();
}

// --- allocators ----------------------------------------------------------------------------
check_result check_memory()
{
    void *blocks[4];
    for (u32 order = 0; order < 4; order++) {
        blocks[order] = alloc_pages(order);
        if (!blocks[order])
            return fail("alloc_pages(%u) failed", order);
        if (reinterpret_cast<u64>(blocks[order]) & ((PAGE_SIZE << order) - 1))
            return fail("order %u block misaligned", order);
        memset(blocks[order], 0x5a + order, PAGE_SIZE << order);
    }
    for (u32 order = 0; order < 4; order++) {
        const u8 *p = static_cast<const u8 *>(blocks[order]);
        for (u64 i = 0; i < (PAGE_SIZE << order); i++)
            if (p[i] != 0x5a + order)
                return fail("order %u block overwritten", order);
        free_pages(blocks[order], order);
    }
    static const size_t sizes[] = {1, 8, 24, 96, 100, 192, 500, 2048, 4096, 8192, 20000};
    void *objs[ktl::size(sizes)];
    for (size_t i = 0; i < ktl::size(sizes); i++) {
        objs[i] = kzalloc(sizes[i]);
        if (!objs[i])
            return fail("kmalloc(%lu) failed", sizes[i]);
        const u8 *p = static_cast<const u8 *>(objs[i]);
        for (size_t k = 0; k < sizes[i]; k++)
            if (p[k])
                return fail("kzalloc(%lu) not zeroed", sizes[i]);
        memset(objs[i], 0xa5, sizes[i]);
    }
    for (size_t i = 0; i < ktl::size(sizes); i++)
        kfree(objs[i]);
    void *c96 = __kmalloc_cache_noprof(kmalloc_caches[0][1], 0xdc0, 96);
    if (!c96 || kmalloc_caches[0][1]->object_size != 96)
        return fail("96-byte cache is not row 0, entry 1");
    kfree(c96);
    u8 rnd[32];
    get_random_bytes(rnd, sizeof(rnd));
    u8 any = 0;
    for (u8 b : rnd)
        any |= b;
    if (!any)
        return fail("random bytes all zero");
    return pass();
}

// --- memory above the early direct map ------------------------------------------------------
check_result check_highmem()
{
    u32 ranges = 0;
    for (u32 i = 0; i < kernel_boot.usable.count; i++) {
        const mem_range &r = kernel_boot.usable.r[i];
        if (r.end <= DIRECT_MAP_EARLY_LIMIT || r.end > (u64{1} << 39))
            continue;
        u64 start = r.start > DIRECT_MAP_EARLY_LIMIT ? r.start : DIRECT_MAP_EARLY_LIMIT;
        // Reading is enough: an unmapped page would fault here.
        volatile const u8 *first = static_cast<const u8 *>(phys_to_virt(start));
        volatile const u8 *last = static_cast<const u8 *>(phys_to_virt(r.end - 1));
        (void)*first;
        (void)*last;
        ranges++;
    }
    if (!ranges)
        return fail("no usable memory above 4 GiB");
    ctx_note("usable memory above 4 GiB: %u ranges read through the direct map", ranges);
    return pass();
}

// --- module area ---------------------------------------------------------------------------
extern "C" char _text[], _end[];

check_result check_modarea()
{
    constexpr size_t size = 3 * PAGE_SIZE + 100;
    auto *p = static_cast<u8 *>(module_alloc(size));
    if (!p)
        return fail("module_alloc failed");
    for (size_t i = 0; i < size; i++)
        if (p[i])
            return fail("module memory not zeroed");
    // Both directions of a 32-bit displacement between the area and the image must fit.
    s64 to_text = reinterpret_cast<s64>(_text) - reinterpret_cast<s64>(p + size);
    s64 from_end = reinterpret_cast<s64>(p) - reinterpret_cast<s64>(_end);
    if (to_text < -(s64{1} << 31) || from_end >= (s64{1} << 31) || reinterpret_cast<u64>(p) < MODULES_VADDR)
        return fail("module memory at %p is out of 32-bit reach of the text", p);
    // Code placed there runs: "mov $0x2a, %eax; ret".
    static const u8 code[] = {0xb8, 0x2a, 0x00, 0x00, 0x00, 0xc3};
    memcpy(p + 2 * PAGE_SIZE, code, sizeof(code));
    int r = reinterpret_cast<int (*)()>(p + 2 * PAGE_SIZE)();
    module_memfree(p, size);
    if (r != 42)
        return fail("code in the module area returned %d", r);
    return pass();
}

// --- placement and firmware hand-over ---------------------------------------------------------
extern "C" u64 kernel_phys_base;

// The physical address behind a virtual one, from the page tables the processor walks (4 or 5
// levels); ~0 when it is not mapped.
u64 translate(u64 virt)
{
    bool five = cpu::read_cr4() & (1u << 12);
    u64 table = cpu::read_cr3() & 0x000ffffffffff000ull;
    for (int shift = five ? 48 : 39; shift >= 12; shift -= 9) {
        u64 entry = static_cast<const u64 *>(phys_to_virt(table))[(virt >> shift) & 511];
        if (!(entry & 1))
            return ~0ull;
        u64 frame = entry & 0x000ffffffffff000ull;
        if (shift == 12 || (shift <= 30 && (entry & 0x80)))
            return (frame & ~((u64{1} << shift) - 1)) | (virt & ((u64{1} << shift) - 1));
        table = frame;
    }
    return ~0ull;
}

// The text runs where the kernel says: the address the processor computes for it (RIP-relative)
// is the one the relocated image holds for it (an absolute relocation), and the page behind it is
// the physical base the boot path reported. Both bases are 2 MiB aligned.
check_result check_placement()
{
    u64 running, relocated;
    asm volatile("leaq _text(%%rip), %0" : "=r"(running));
    asm volatile("movq $_text, %0" : "=r"(relocated));
    u64 phys = translate(running);
    ctx_note("placement: physical 0x%lx virtual 0x%lx loadflags 0x%02x", kernel_phys_base, running,
             boot_params_copy.hdr.loadflags);
    if (running != relocated)
        return fail("text runs at 0x%lx, the image holds 0x%lx", running, relocated);
    if ((running - KERNEL_MAP_BASE) & 0x1fffff)
        return fail("virtual base 0x%lx not 2 MiB aligned", running);
    if (kernel_phys_base & 0x1fffff)
        return fail("physical base 0x%lx not 2 MiB aligned", kernel_phys_base);
    if (phys != kernel_phys_base)
        return fail("text is backed by 0x%lx, not the reported 0x%lx", phys, kernel_phys_base);
    return pass();
}

u8 byte_sum(const u8 *p, u32 len)
{
    u8 sum = 0;
    for (u32 i = 0; i < len; i++)
        sum = static_cast<u8>(sum + p[i]);
    return sum;
}

// The ACPI root pointer the boot path handed over: its signature and checksums, and the
// signature of the root table it names.
check_result check_acpi()
{
    u64 at = boot_params_copy.acpi_rsdp_addr;
    ctx_note("acpi: rsdp 0x%lx", at);
    if (at == 0)
        return fail("no root pointer handed over");
    if (!direct_map_covers(at, 36))
        return fail("root pointer at 0x%lx is outside the direct map", at);
    const u8 *rsdp = static_cast<const u8 *>(phys_to_virt(at));
    if (memcmp(rsdp, "RSD PTR ", 8) != 0)
        return fail("no RSD PTR signature at 0x%lx", at);
    if (byte_sum(rsdp, 20) != 0)
        return fail("checksum of the first 20 bytes is wrong");
    u8 revision = rsdp[15];
    if (revision > 1 && byte_sum(rsdp, 36) != 0)
        return fail("extended checksum is wrong");
    u32 rsdt;
    memcpy(&rsdt, rsdp + 16, sizeof(rsdt));
    ctx_note("acpi: revision %u rsdt 0x%x", revision, rsdt);
    if (rsdt && direct_map_covers(rsdt, 4) && memcmp(phys_to_virt(rsdt), "RSDT", 4) != 0)
        return fail("no RSDT at 0x%x", rsdt);
    return pass();
}

struct check_entry {
    const char *name;
    check_result (*run)();
};
constexpr check_entry checks[] = {
    {"timer", check_timer},       {"preempt", check_preempt},   {"pi", check_pi},
    {"waittimeout", check_waittimeout}, {"irqthread", check_irqthread},
    {"handover", check_handover}, {"memory", check_memory},   {"modarea", check_modarea},
    {"highmem", check_highmem},     {"rwsem", check_rwsem},     {"placement", check_placement},
    {"acpi", check_acpi},
};

int cmd_check(script_context &ctx, int argc, char **argv)
{
    if (argc < 2)
        return -22;
    int failed = 0;
    check_ctx = &ctx;
    for (int i = 1; i < argc; i++) {
        const check_entry *c = nullptr;
        for (const check_entry &e : checks)
            if (strcmp(e.name, argv[i]) == 0)
                c = &e;
        if (!c) {
            ctx.printf("check %s: FAIL (no such check)\n", argv[i]);
            failed++;
            continue;
        }
        check_result r = c->run();
        if (r.ok) {
            ctx.printf("check %s: ok\n", c->name);
        } else {
            ctx.printf("check %s: FAIL (%s)\n", c->name, r.why);
            failed++;
        }
    }
    return failed ? -5 : 0;
}
} // namespace

SCRIPT_COMMAND(script_cmd_check, "check",
               "timer|preempt|pi|waittimeout|irqthread|handover|memory|modarea|highmem|rwsem|placement|acpi ...", cmd_check);
