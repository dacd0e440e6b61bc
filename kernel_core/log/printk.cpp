#include "log/printk.h"
#include "arch/cpu.h"
#include "lib/klib.h"
#include "log/serial8250.h"
#include "time/jiffies.h"

namespace {
int console_loglevel = 7;
const char level_tag[8][8] = {"EMERG", "ALERT", "CRIT", "ERR", "WARN", "NOTICE", "INFO", "DEBUG"};
} // namespace

void set_console_loglevel(int level) { console_loglevel = level; }

namespace {
bool panic_exit_enabled;
} // namespace

void set_panic_exit(bool enabled) { panic_exit_enabled = enabled; }

[[noreturn]] void panic_exit()
{
    // Under test the emulator ends at once with a failure status instead of running into its
    // time-out; otherwise the machine stops here.
    if (panic_exit_enabled)
        cpu::outb(0xf4, PANIC_EXIT_STATUS);
    cpu::halt_forever();
}

int vprintk(const char *fmt, va_list ap)
{
    int level = LOGLEVEL_DEFAULT;
    if (fmt[0] == KERN_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7') {
        level = fmt[1] - '0';
        fmt += 2;
    }
    char line[512];
    u64 ms = jiffies_to_msecs(jiffies);
    int head = snprintf(line, sizeof(line), "[%5lu.%03lu] %s: ", ms / 1000, ms % 1000,
                        level_tag[level]);
    int n = vsnprintf(line + head, sizeof(line) - head, fmt, ap);
    size_t len = head + (n < 0 ? 0 : static_cast<size_t>(n));
    if (len > sizeof(line) - 1)
        len = sizeof(line) - 1;
    if (level < console_loglevel) {
        // One message is written whole: interrupts off keeps lines from interleaving.
        u64 flags = cpu::read_flags();
        cpu::irq_disable();
        serial_write(line, len);
        if (flags & 0x200)
            cpu::irq_enable();
    }
    return static_cast<int>(len - head);
}

extern "C" int _printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

void panic(const char *fmt, ...)
{
    cpu::irq_disable();
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    pr_emerg("Kernel panic - not syncing: %s\n", msg);
    panic_exit();
}

// The boot library's memcpy reports an overlapping copy through this.
extern "C" void boot_warn(const char *msg) { pr_warn("%s\n", msg); }
