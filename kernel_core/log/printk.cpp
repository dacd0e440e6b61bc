#include "log/printk.h"
#include "arch/cpu.h"
#include "lib/klib.h"
#include "log/log_ring.h"
#include "log/serial8250.h"
#include "time/jiffies.h"

namespace {
int console_loglevel = 7;
// Every message, whatever reaches the console, for "dmesg".
constinit log_ring kernel_log;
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

namespace {
// Where a message goes while it is formatted: its start into the kept log, all of it to the
// console, so a line of any length is written whole with its newline.
struct printk_line {
    char kept[LOG_TEXT_MAX + 1]; // one more than the log keeps, so a cut message still ends cut
    size_t kept_len;
    bool to_console;
};

void printk_sink(void *ctx, const char *text, size_t len)
{
    auto &line = *static_cast<printk_line *>(ctx);
    size_t room = sizeof(line.kept) - line.kept_len;
    size_t n = len < room ? len : room;
    memcpy(line.kept + line.kept_len, text, n);
    line.kept_len += n;
    if (line.to_console)
        serial_write(text, len);
}
} // namespace

int vprintk(const char *fmt, va_list ap)
{
    int level = LOGLEVEL_DEFAULT;
    if (fmt[0] == KERN_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7') {
        level = fmt[1] - '0';
        fmt += 2;
    }
    char head[48];
    u64 ms = jiffies_to_msecs(jiffies);
    int head_len = snprintf(head, sizeof(head), "[%5lu.%03lu] %s: ", ms / 1000, ms % 1000,
                            level_tag[level]);
    printk_line line;
    line.kept_len = 0;
    line.to_console = level < console_loglevel;
    char window[256];
    // One message is written whole: interrupts off keeps lines from interleaving.
    u64 flags = cpu::read_flags();
    cpu::irq_disable();
    if (line.to_console)
        serial_write(head, static_cast<size_t>(head_len));
    int n = vsinkprintf(printk_sink, &line, window, sizeof(window), fmt, ap);
    // A message longer than the log keeps has lost its newline there; the log drops it anyway.
    kernel_log.add(level, ms, line.kept, line.kept_len);
    if (flags & 0x200)
        cpu::irq_enable();
    return n < 0 ? 0 : n;
}

bool log_read(u64 from, int max_level, log_record &out)
{
    u64 flags = cpu::read_flags();
    cpu::irq_disable();
    bool found = kernel_log.read(from, max_level, out);
    if (flags & 0x200)
        cpu::irq_enable();
    return found;
}

u64 log_next_seq()
{
    u64 flags = cpu::read_flags();
    cpu::irq_disable();
    u64 seq = kernel_log.next_seq();
    if (flags & 0x200)
        cpu::irq_enable();
    return seq;
}

const char *log_level_tag(int level) { return level_tag[level & 7]; }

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
