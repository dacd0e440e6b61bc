// Commands that show what the kernel was handed: echo, cmdline, memmap, ls, cat, sleep, exit,
// help.
#include "boot/bootdata.h"
#include "init/kernel.h"
#include "initrd/cpio.h"
#include "lib/klib.h"
#include "sched/sched.h"
#include "script/script.h"

namespace {
// Joins the words with single spaces in a stack buffer and sends the line in one write. For "echo
// a bc", n goes 1, 2, 4, then 5 with the newline; with no words, only the newline is written.
int cmd_echo(script_context &ctx, int argc, char **argv)
{
    char line[SCRIPT_MAX_LINE];
    size_t n = 0;
    for (int i = 1; i < argc; i++) {
        size_t l = strlen(argv[i]);
        // The 2 reserves room for a separating space and the final newline, so the append after
        // the loop needs no check of its own. The first word that does not fit ends the line, and
        // later words are dropped even if they are shorter.
        if (n + l + 2 > sizeof(line))
            break;
        if (i > 1)
            line[n++] = ' ';
        memcpy(line + n, argv[i], l);
        n += l;
    }
    line[n++] = '\n';
    // The buffer has no terminating zero, so the length must go with it.
    ctx.write(ctx.sink, line, n);
    return 0;
}

int cmd_cmdline(script_context &ctx, int, char **)
{
    ctx.printf("cmdline: %s\n", boot_command_line);
    return 0;
}

const char *e820_name(u32 type)
{
    switch (type) {
    case E820_TYPE_RAM: return "usable";
    case E820_TYPE_RESERVED: return "reserved";
    case E820_TYPE_ACPI: return "ACPI data";
    case E820_TYPE_NVS: return "ACPI NVS";
    case E820_TYPE_UNUSABLE: return "unusable";
    case E820_TYPE_PMEM: return "persistent";
    default: return "other";
    }
}

int cmd_memmap(script_context &ctx, int, char **)
{
    for (u32 i = 0; i < kernel_boot.e820_count; i++) {
        const boot_e820_entry &e = kernel_boot.e820[i];
        // Printed ends are inclusive: address 0x100000 with size 0x1000 shows as
        // 0x100000-0x100fff.
        ctx.printf("memmap: e820 [0x%016lx-0x%016lx] %s\n", e.addr, e.addr + e.size - 1,
                   e820_name(e.type));
    }
    // These ranges store an exclusive end, hence the minus one here and in the loop below.
    for (u32 i = 0; i < kernel_boot.nreserved; i++)
        ctx.printf("memmap: kept [0x%016lx-0x%016lx]\n", kernel_boot.reserved[i].start,
                   kernel_boot.reserved[i].end - 1);
    for (u32 i = 0; i < kernel_boot.usable.count; i++)
        ctx.printf("memmap: free [0x%016lx-0x%016lx]\n", kernel_boot.usable.r[i].start,
                   kernel_boot.usable.r[i].end - 1);
    return 0;
}

int cmd_ls(script_context &ctx, int, char **)
{
    cpio_reader reader(kernel_boot.ramdisk_files);
    cpio_entry e;
    cpio_status s;
    while ((s = reader.next(e)) == cpio_status::ok)
        ctx.printf("ls: %06o %8lu %s\n", e.mode, e.data.size(), e.name);
    // The loop stops on any status but ok, so a damaged archive is told from a finished one only
    // here, after the entries before the damage have been printed.
    if (s != cpio_status::end) {
        ctx.printf("ls: %s at offset %lu\n", cpio_status_text(s), reader.offset());
        return -5;
    }
    return 0;
}

int cmd_cat(script_context &ctx, int argc, char **argv)
{
    if (argc != 2)
        return -22;
    cpio_entry e;
    // A failed lookup of any kind and an entry that is not a regular file give the same message.
    if (cpio_find(kernel_boot.ramdisk_files, argv[1], e) != cpio_status::ok || !e.is_regular()) {
        ctx.printf("cat: %s: no such file\n", argv[1]);
        return -2;
    }
    ctx.write(ctx.sink, reinterpret_cast<const char *>(e.data.data()), e.data.size());
    return 0;
}

int cmd_sleep(script_context &, int argc, char **argv)
{
    u64 ms;
    // The count is tested first so that argv[1] is read only when it was given.
    if (argc != 2 || !script_parse_number(argv[1], SCRIPT_SLEEP_MAX_MS, ms))
        return -22;
    msleep(ms);
    return 0;
}

int cmd_help(script_context &ctx, int, char **)
{
    for (const script_command &c : ctx.commands)
        ctx.printf("help: %s %s\n", c.name, c.usage);
    return 0;
}
} // namespace

// Each record lands in the section that script_builtin_commands() spans, so no separate table
// needs editing; help prints the name and usage text given here.
SCRIPT_COMMAND(script_cmd_echo, "echo", "[words...]", cmd_echo);
SCRIPT_COMMAND(script_cmd_cmdline, "cmdline", "", cmd_cmdline);
SCRIPT_COMMAND(script_cmd_memmap, "memmap", "", cmd_memmap);
SCRIPT_COMMAND(script_cmd_ls, "ls", "", cmd_ls);
SCRIPT_COMMAND(script_cmd_cat, "cat", "PATH", cmd_cat);
SCRIPT_COMMAND(script_cmd_sleep, "sleep", "MILLISECONDS", cmd_sleep);
SCRIPT_COMMAND(script_cmd_exit, "exit", "[STATUS]", script_cmd_exit_run);
SCRIPT_COMMAND(script_cmd_help, "help", "", cmd_help);
