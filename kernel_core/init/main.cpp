// Kernel core start: the boot data copy, then the runtime in dependency order, then the boot
// script from the RAM disk.
#include "arch/cpu.h"
#include "arch/layout.h"
#include "boot/bootdata.h"
#include "boot/e820_collect.h"
#include "boot/pvh.h"
#include "init/cmdline.h"
#include "init/kernel.h"
#include <kavon/ktl/utility.h>
#include "initrd/cpio.h"
#include "irq/irq.h"
#include "kcore_release.h"
#include "lib/klib.h"
#include "lib/random.h"
#include "log/printk.h"
#include "log/serial8250.h"
#include "mm/direct_map.h"
#include "mm/kmalloc.h"
#include "mm/page_alloc.h"
#include "sched/sched.h"
#include "script/script.h"
#include "time/jiffies.h"
#include "time/timer.h"

extern "C" char _text[], _end[], __per_cpu_load[];
extern "C" u64 kernel_phys_base;
struct fixed_percpu_data;
extern "C" struct fixed_percpu_data fixed_percpu_data;

extern "C" {
boot_params boot_params_copy;
// Built in: used when the boot path passes no command line.
char boot_command_line[COMMAND_LINE_SIZE] = "";
}
kernel_boot_state kernel_boot;

namespace {
page_allocator boot_page_allocator;

// Reads what the boot path handed over, through the direct map as far as it reaches.
const void *direct_map_access(void *, u64 phys, u64 len)
{
    return direct_map_covers(phys, len) ? phys_to_virt(phys) : nullptr;
}

// For the block and the command line only, which copy_bootdata reads before the memory map is
// known: above 4 GiB they lie outside the entry's direct map, so their 2 MiB pages are mapped on
// demand (the boot path put them in RAM).
const void *bootdata_access(void *, u64 phys, u64 len)
{
    if (!direct_map_covers(phys, len) && len <= DIRECT_MAP_LIMIT && phys <= DIRECT_MAP_LIMIT - len) {
        static mem_ranges one;
        one.count = 1;
        one.r[0] = {phys, phys + len};
        direct_map_extend(one);
    }
    return direct_map_covers(phys, len) ? phys_to_virt(phys) : nullptr;
}

struct direct_map_reader {
    bool read(u64 phys, void *dst, u32 len) const
    {
        const void *src = direct_map_access(nullptr, phys, len);
        if (!src)
            return false;
        memcpy(dst, src, len);
        return true;
    }
};

void reserve(u64 start, u64 size)
{
    if (!size)
        return;
    u64 end = size > ~u64{0} - start ? ~u64{0} : start + size;
    if (kernel_boot.nreserved == ktl::size(kernel_boot.reserved)) {
        // Out of slots: widen the last one over this region too. That keeps more memory out
        // than needed, never less.
        mem_range &last = kernel_boot.reserved[kernel_boot.nreserved - 1];
        last.start = ktl::min(last.start, start);
        last.end = ktl::max(last.end, end);
        return;
    }
    kernel_boot.reserved[kernel_boot.nreserved++] = {start, end};
}

void console_init()
{
    char opt[32];
    u16 port = 0x3f8;
    u32 baud = 115200;
    if (kcmdline_get(boot_command_line, "console", opt, sizeof(opt)) >= 0 &&
        memcmp(opt, "ttyS", 4) == 0 && opt[4] >= '0' && opt[4] <= '3') {
        static const u16 ports[4] = {0x3f8, 0x2f8, 0x3e8, 0x2e8};
        port = ports[opt[4] - '0'];
        if (opt[5] == ',') {
            u32 b = 0;
            for (const char *p = opt + 6; *p >= '0' && *p <= '9'; p++)
                b = b * 10 + (*p - '0');
            if (b)
                baud = b;
        }
    }
    serial_init(port, baud);
    if (kcmdline_get(boot_command_line, "loglevel", opt, sizeof(opt)) > 0 && opt[0] >= '0' &&
        opt[0] <= '8')
        set_console_loglevel(opt[0] - '0');
    else if (kcmdline_has_word(boot_command_line, "quiet"))
        set_console_loglevel(4);
}

void memory_init()
{
    const boot_params &bp = boot_params_copy;
    direct_map_reader reader;
    // RAM above 4 GiB joins the direct map first, so that what the boot path left there
    // (setup_data, RAM disk) can be read and kept clear of.
    static e820_collection e820;
    static mem_ranges ram;
    e820_collect(bp, reader, e820);
    memmap_usable(e820.entries, e820.count, nullptr, 0, ram);
    if (!direct_map_extend(ram))
        pr_warn("memory: early page tables exhausted, some RAM above 4 GiB is not mapped\n");
    e820_collect(bp, reader, e820); // overflow records above 4 GiB are readable now
    memmap_usable(e820.entries, e820.count, nullptr, 0, ram);
    if (!direct_map_extend(ram))
        pr_warn("memory: early page tables exhausted, some RAM above 4 GiB is not mapped\n");
    u64 gib_pages, mib2_pages;
    direct_map_counts(gib_pages, mib2_pages);
    if (gib_pages || mib2_pages)
        pr_info("memory: direct map above 4 GiB: %lu pages of 1 GiB, %lu of 2 MiB\n", gib_pages,
                mib2_pages);
    if (e820.truncated)
        pr_warn("memory: memory map longer than %u entries, the rest is ignored\n", E820_COLLECT_MAX);
    kernel_boot.e820 = e820.entries;
    kernel_boot.e820_count = e820.count;

    reserve(0, 0x100000); // firmware and real-mode areas
    reserve(kernel_phys_base, static_cast<u64>(_end - _text));
    reserve(kernel_boot.boot_params_phys, sizeof(boot_params));
    reserve(kernel_boot.cmdline_phys, COMMAND_LINE_SIZE);
    reserve(boot_params_ramdisk_image(bp), boot_params_ramdisk_size(bp));
    auto chain = setup_data_for_each_range(bp.hdr.setup_data, reader, reserve);
    if (chain.status != setup_data_chain_status::ok)
        pr_warn("memory: setup_data chain ends abnormally after %u records\n", chain.records);

    memmap_usable(e820.entries, e820.count, kernel_boot.reserved, kernel_boot.nreserved,
                  kernel_boot.usable);
    if (kernel_boot.usable.overflow)
        pr_warn("memory: more usable ranges than fit, some RAM is unused\n");
    for (u32 i = 0; i < kernel_boot.usable.count; i++) {
        const mem_range &r = kernel_boot.usable.r[i];
        // Only what the direct map reaches, checked in 2 MiB steps as the map was built.
        u64 run = 0;
        bool in_run = false;
        for (u64 pa = r.start; pa <= r.end;) {
            u64 next = ktl::min(r.end, ktl::align_down(pa, u64{1} << 21) + (u64{1} << 21));
            bool covered = pa < r.end && direct_map_covers(pa, next - pa);
            if (covered && !in_run) {
                run = pa;
                in_run = true;
            } else if (!covered && in_run) {
                in_run = false;
                if (!boot_page_allocator.add_range(reinterpret_cast<u64>(phys_to_virt(run)),
                                                   reinterpret_cast<u64>(phys_to_virt(pa))))
                    pr_warn("memory: allocator range table full at 0x%lx\n", run);
            }
            if (pa == r.end)
                break;
            pa = next;
        }
    }
    page_alloc_init_global(&boot_page_allocator);
    kmalloc_init();
    pr_info("memory: %lu KiB usable in %u ranges, %u regions kept for the boot hand-over\n",
            mem_ranges_total(kernel_boot.usable) / 1024, kernel_boot.usable.count,
            kernel_boot.nreserved);
}

void ramdisk_init()
{
    u64 addr = boot_params_ramdisk_image(boot_params_copy);
    u64 size = boot_params_ramdisk_size(boot_params_copy);
    if (!addr || !size) {
        pr_info("initrd: none\n");
        return;
    }
    if (!direct_map_covers(addr, size)) {
        pr_err("initrd: 0x%lx+0x%lx lies outside the direct map\n", addr, size);
        return;
    }
    kernel_boot.ramdisk_phys = addr;
    kernel_boot.ramdisk = {static_cast<const u8 *>(phys_to_virt(addr)), size};
    pr_info("initrd: %lu bytes at 0x%lx\n", size, addr);
    // A bad record keeps what was read before it usable; the rest is left out, with a word why.
    cpio_scan scan = cpio_scan_archive(kernel_boot.ramdisk);
    kernel_boot.ramdisk_files = kernel_boot.ramdisk.subspan(0, scan.readable);
    if (scan.stop != cpio_status::end)
        pr_warn("initrd: reading stopped at offset %lu (%s), keeping the %u entries before it\n",
                scan.readable, cpio_status_text(scan.stop), scan.entries);
}

void write_console(void *, const char *text, size_t len) { serial_write(text, len); }

void run_boot_script()
{
    char path[256] = "/init.script";
    kcmdline_get(boot_command_line, "kavon.script", path, sizeof(path));
    cpio_entry script;
    cpio_status st = cpio_find(kernel_boot.ramdisk_files, path, script);
    if (st != cpio_status::ok || !script.is_regular()) {
        pr_notice("script: %s not found in the RAM disk (%s)\n", path,
                  st == cpio_status::ok ? "not a file" : cpio_status_text(st));
        return;
    }
    pr_info("script: running %s (%lu bytes)\n", path, script.data.size());
    script_context ctx{};
    ctx.write = write_console;
    ctx.commands = script_builtin_commands();
    u32 failures = script_run(reinterpret_cast<const char *>(script.data.data()), script.data.size(), ctx);
    pr_info("script: %u commands, %u failed\n", ctx.commands_run, failures);
    if (ctx.exit_requested)
        kernel_exit(ctx.exit_status);
}

[[noreturn]] void start_kernel()
{
    console_init();
    kernel_boot.debug_exit = kcmdline_has_word(boot_command_line, "kavon.debug_exit");
    set_panic_exit(kernel_boot.debug_exit);
    pr_notice("Kavon kernel core %s\n", KCORE_RELEASE);
    pr_info("command line: %s\n", boot_command_line);
    pr_info("kernel: physical base 0x%lx, text at 0x%lx\n", kernel_phys_base,
            reinterpret_cast<u64>(_text));
    pr_info("paging: %d-level, no-execute %s\n", (cpu::read_cr4() & (1u << 12)) ? 5 : 4,
            (cpu::rdmsr(MSR_EFER) & (1u << 11)) ? "on" : "off");
    // Without its record a PVH start has no memory map and no command line: going on would only
    // end in a panic that names some later symptom.
    if (pvh_start().used && !pvh_start().record_valid) {
        pr_emerg("PVH: no valid start-of-day record at 0x%x (magic 0x%08x, not 0x%08x); halting\n",
                 pvh_start().record_phys, pvh_start().record_magic, HVM_START_MAGIC);
        kernel_exit(PANIC_EXIT_STATUS);
    }
    if (kernel_boot.sentinel_cleaned)
        pr_notice("boot: stale boot_params (sentinel set) cleaned\n");
    idt_init();
    memory_init();
    direct_map_drop_identity();
    sched_init();
    irq_init();
    timer_init();
    cpu::irq_enable();
    delay_calibrate();
    random_init(&boot_params_copy, sizeof(boot_params_copy));
    random_add_entropy(boot_command_line, sizeof(boot_command_line));
    efi_boot_tables_init();
    ramdisk_init();
    run_boot_script();
    pr_info("init: nothing left to run\n");
    for (;;)
        sleep_ticks(HZ * 60);
}
} // namespace

void kernel_exit(int status)
{
    if (kernel_boot.debug_exit) {
        pr_info("exit: status %d through isa-debug-exit\n", status);
        cpu::outb(0xf4, static_cast<u8>(status));
    } else {
        pr_info("exit: status %d (isa-debug-exit not enabled; halting)\n", status);
    }
    cpu::halt_forever();
}

// The first use of the block: everything later reads the copy.
extern "C" void copy_bootdata(u64 real_mode_data)
{
    kernel_boot.boot_params_phys = real_mode_data;
    const void *bp = bootdata_access(nullptr, real_mode_data, sizeof(boot_params));
    if (!bp)
        return; // nothing to copy: the built-in command line and an empty block stand
    phys_access mem{bootdata_access, nullptr};
    kernel_boot.sentinel_cleaned = static_cast<const boot_params *>(bp)->sentinel != 0;
    copy_bootdata_from(*static_cast<const boot_params *>(bp), boot_params_copy, boot_command_line,
                       mem);
    kernel_boot.cmdline_phys = boot_params_cmd_line_ptr(boot_params_copy);
}

extern "C" [[noreturn]] void __stack_chk_fail() { panic("stack protector: corrupted stack"); }

// First C++ of the kernel core, on the virtual mapping. The canary is set before any function
// that checks it runs, which is why this one is not protected itself.
extern "C" [[noreturn]] __attribute__((no_stack_protector)) void x86_64_start_kernel(u64 boot_params_phys)
{
    cpu::percpu_set_base(reinterpret_cast<u64>(__per_cpu_load));
    u64 canary = cpu::rdtsc() * 0x9e3779b97f4a7c15;
    u64 hw;
    if ((cpu::cpuid(1).ecx & (1u << 30)) && cpu::rdrand(hw))
        canary ^= hw;
    reinterpret_cast<u64 *>(this_cpu_ptr(fixed_percpu_data))[PERCPU_CANARY_OFFSET / 8] = canary;
    copy_bootdata(boot_params_phys);
    start_kernel();
}
