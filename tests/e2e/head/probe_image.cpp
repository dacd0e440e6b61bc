// Stand-ins for the decompressor's main flow and console in the head's test image (the console
// writes straight to COM1), and the probe
// the head hands over to in the kernel core's place. The probe reports the hand-over state on
// COM1 and ends QEMU through the isa-debug-exit port.
#include <kavon/boot_params.h>
#include <kavon/bootlib/boot_cmdline.h>
#include <kavon/setup_data.h>
#include <kavon/ktl/types.h>

#include "console/console.h"
#include "traps/idt.h"
#include "paging/ident_map.h"
#include "lowmem_pattern.h"

extern "C" {
// 0 in the image that plays the 32-bit EFI path: entry_32bit then continues at
// firmware32_startup_continue (probe_entry.S) instead of entry_64bit.
#ifdef PROBE_FW32
u8 fw_is_64bit __attribute__((section(".data"))) = 0;
#else
u8 fw_is_64bit __attribute__((section(".data"))) = 1;
#endif
[[noreturn]] void probe_fw32_main();
extern char boot_pgtable_area[];
u64 decompressor_main(boot_params *bp, u64 output);
void probe_entry();
[[noreturn]] void probe_main(boot_params *bp, u64 entry_rsp);
extern char _head[];
}

namespace {

u64 probe_output;
u64 probe_moved_head;

void outb(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
u8 inb(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
[[noreturn]] void exit_qemu(u8 status)
{
    outb(0xf4, status);
    for (;;)
        asm volatile("hlt");
}
void line(const char *text, u64 value)
{
    console_putstr(text);
    console_puthex(value);
    console_putstr("\n");
}
bool on_cmdline(const char *word) { return boot_cmdline_find_option_bool(word) > 0; }

} // namespace

void console_putstr(const char *s)
{
    for (; *s; s++) {
        if (*s == '\n')
            console_putstr("\r");
        for (int i = 0; i < 100000 && !(inb(0x3fd) & 0x20); i++) {
        }
        outb(0x3f8, static_cast<u8>(*s));
    }
}

void console_puthex(u64 value)
{
    char digits[17];
    for (int i = 0; i < 16; i++)
        digits[i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xf];
    digits[16] = 0;
    console_putstr(digits);
}

// A fatal error ends the test run: a pass when the command line said one was expected.
void boot_error(const char *msg)
{
    console_putstr("\n\n");
    console_putstr(msg);
    console_putstr("\n\n -- System halted\n");
    exit_qemu(on_cmdline("probe_fatal_ok") ? 0 : 2);
}

// Where the 32-bit EFI path would go on: reports the state entry_32bit left.
void probe_fw32_main()
{
    u64 cr3, cr4;
    asm volatile("mov %%cr3, %0" : "=r"(cr3));
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    console_putstr("probe fw32: continuation reached\n");
    console_putstr(cr3 == reinterpret_cast<u64>(boot_pgtable_area)
                       ? "probe fw32: tables in the running image\n"
                       : "probe fw32: tables ELSEWHERE\n");
    line("probe fw32: cr4.pae=", (cr4 >> 5) & 1);
    exit_qemu(0);
}

void boot_warn(const char *msg)
{
    console_putstr("\n\n");
    console_putstr(msg);
    console_putstr("\n\n");
}

u64 decompressor_main(boot_params *bp, u64 output)
{
    current_boot_params = bp;
    probe_output = output;
    probe_moved_head = reinterpret_cast<u64>(_head);
    line("probe image: decompressor_main, output 0x", output);

    // First touches of regions the set-up did not map: the page-fault handler maps them.
    const u64 offsets[] = {0, 0x1000000, 0x2fff000};
    for (u64 off : offsets) {
        volatile u64 *p = reinterpret_cast<volatile u64 *>(output + off);
        *p = 0x5a5a5a5a00000000ull | off;
        if (*p != (0x5a5a5a5a00000000ull | off))
            boot_error("probe image: output memory does not hold what was written");
    }
    console_putstr("probe image: output touched\n");

    if (on_cmdline("probe_fault")) {
        // A write to a page made read-only: the handler must report it, not map it.
        if (change_page_flags(output, 0, pte::writable) != 0)
            boot_error("probe image: change_page_flags failed");
        *reinterpret_cast<volatile u64 *>(output) = 1;
        boot_error("probe image: the write to a read-only page did not fault");
    }

    if (on_cmdline("probe_wait_nmis")) {
        // Until three NMIs have been counted, or a bound that only a lost NMI reaches.
        console_putstr("probe image: waiting for NMIs\n");
        for (u64 spins = 0; early_nmi_tally < 3 && spins < (u64(1) << 32); spins++)
            asm volatile("pause" ::: "memory");
    }

    retire_boot_exceptions();
    return reinterpret_cast<u64>(&probe_entry);
}

void probe_main(boot_params *bp, u64 entry_rsp)
{
    u64 cr0, cr3, cr4, flags;
    asm volatile("mov %%cr0, %0" : "=r"(cr0));
    asm volatile("mov %%cr3, %0" : "=r"(cr3));
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    asm volatile("pushfq; popq %0" : "=r"(flags));
    desc_ptr idt{};
    asm volatile("sidt %0" : "=m"(idt));

    console_putstr("probe: entered\n");
    line("probe: rsi=", reinterpret_cast<u64>(bp));
    line("probe: entry rsp mod 16=", entry_rsp & 15);
    line("probe: cr0=", cr0);
    line("probe: cr4.la57=", (cr4 >> 12) & 1);
    line("probe: five_level_paging=", five_level_paging);
    console_putstr((cr3 & ~0xfffull) == ident_top_table ? "probe: cr3 is the identity map\n"
                                                        : "probe: cr3 is NOT the identity map\n");
    console_putstr((flags & 0x200) ? "probe: interrupts ON\n" : "probe: interrupts off\n");
    console_putstr("probe: idt size=");
    console_puthex(idt.size);
    line(" address=", idt.address);
    line("probe: head moved to ", probe_moved_head);
    line("probe: output ", probe_output);
    line("probe: nmis ", early_nmi_tally);

    // The fields the loader fills with stale bytes under "loader.sentinel"; ext_cmd_line_ptr is
    // also a real value when the loader put the command line above 4 GiB.
    bool cleaned = bp->sentinel == 0 && bp->acpi_rsdp_addr == 0 && bp->ext_ramdisk_image == 0 &&
                   bp->ext_ramdisk_size == 0 && (bp->ext_cmd_line_ptr == 0 || !on_cmdline("loader.sentinel"));
    for (u8 b : bp->edid_info)
        cleaned = cleaned && b == 0;
    console_putstr(cleaned ? "probe: block clean\n" : "probe: block NOT clean\n");
    line("probe: kept init_size=", bp->hdr.init_size);
    console_putstr(bp->e820_entries != 0 && bp->e820_table[0].size != 0 ? "probe: e820 table kept\n"
                                                                        : "probe: e820 table LOST\n");

    // After the interrupt table is retired a fault here would end the run: reading the command
    // line and every setup_data record whole shows the set-up mapped them.
    const char *cmdline = reinterpret_cast<const char *>(bp->hdr.cmd_line_ptr | (u64(bp->ext_cmd_line_ptr) << 32));
    if (cmdline) {
        u64 n = 0;
        while (cmdline[n])
            n++;
        line("probe: command line readable at ", reinterpret_cast<u64>(cmdline));
    }
    u64 records = 0;
    bool records_ok = true;
    for (const setup_data *sd = reinterpret_cast<const setup_data *>(bp->hdr.setup_data); sd && records < 16;
         sd = reinterpret_cast<const setup_data *>(sd->next), records++) {
        for (u32 i = 0; i < sd->len; i++)
            records_ok = records_ok && reinterpret_cast<const u8 *>(sd + 1)[i] == lowmem_pattern_byte(i);
    }
    line(records_ok ? "probe: setup_data records readable: " : "probe: setup_data records CORRUPT: ", records);

    bool intact = true;
    for (u64 i = 0; i < lowmem_pattern_size; i++)
        intact = intact && reinterpret_cast<const u8 *>(lowmem_pattern_base)[i] == lowmem_pattern_byte(i);
    console_putstr(intact ? "probe: low memory intact\n" : "probe: low memory CHANGED\n");
    if (on_cmdline("probe_misc_enable")) {
        u32 lo, hi;
        asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(0x1a0));
        line("probe: misc_enable xd_disable=", (hi >> 2) & 1);
    }
    console_putstr("probe: done\n");
    exit_qemu(0);
}
