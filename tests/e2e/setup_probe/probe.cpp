// Prints the state the setup program handed over, one "probe:" line per fact, on COM1; then ends
// the emulator through the debug-exit port.
#include <kavon/boot_params.h>
#include <kavon/ktl/types.h>

// Formats a register snapshot, some live hardware state and the boot_params block as hexadecimal
// fields on a serial port. The snapshot must be filled before probe_main runs, and its esi must
// hold the linear address of boot_params, because later reads all start from there. Output funnels
// through putc, which polls the port, so no interrupts are needed. The setup header is also
// compared with the image it was copied from. The write that ends the run comes after the last
// line.
struct KAVON_PACKED probe_registers {
    u32 eax, ebx, ecx, edx, esi, edi, ebp, esp, eflags, cr0;
    u16 cs, ds, es, fs, gs, ss, tr, ldt;
    u16 idt_limit;
    u32 idt_base;
    u16 gdt_limit;
    u32 gdt_base;
};
// Ten 32-bit registers take 40 bytes, eight selectors 16, and two 6-byte table descriptors 12.
// Packing keeps each base directly behind its 16-bit limit.
static_assert(sizeof(probe_registers) == 68);

extern "C" {
probe_registers probe_regs;
extern u32 probe_boot_params_offset;
void probe_main();
}

static inline u8 inb(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }

static void putc(char c)
{
    // Waits for the transmitter-empty bit in the line status register. The bound keeps an
    // unresponsive port from hanging the probe; the byte is then written anyway.
    for (int i = 0; i < 100000 && !(inb(0x3F8 + 5) & 0x20); i++) {
    }
    outb(static_cast<u8>(c), 0x3F8);
}
static void puts(const char *s)
{
    while (*s) {
        if (*s == '\n')
            putc('\r');
        putc(*s++);
    }
}
static void puthex(u64 v, int digits)
{
    // Prints the highest digit first and drops whatever lies above the requested width: 0x1f0 with
    // 2 digits gives "f0".
    for (int i = digits - 1; i >= 0; i--)
        putc("0123456789abcdef"[(v >> (4 * i)) & 15]);
}
static void field(const char *name, u64 v, int digits)
{
    puts(" ");
    puts(name);
    puts("=");
    puthex(v, digits);
}

static volatile u32 *word_at(u32 linear) { return reinterpret_cast<volatile u32 *>(linear); }

static bool a20_enabled()
{
    // The two addresses differ only in bit 20. With A20 masked they reach the same word.
    volatile u32 *low = word_at(0x600), *high = word_at(0x100600);
    // The low word is changed before the comparison, so two separate words that happened to hold
    // equal values are not taken for one. The old value is put back afterwards.
    u32 saved = *low;
    *low = saved ^ 0x5a5a5a5a;
    bool differs = *high != *low;
    *low = saved;
    return differs;
}

void probe_main()
{
    const probe_registers &r = probe_regs;
    puts("probe: segments");
    field("cs", r.cs, 4);
    field("ds", r.ds, 4);
    field("es", r.es, 4);
    field("fs", r.fs, 4);
    field("gs", r.gs, 4);
    field("ss", r.ss, 4);
    field("tr", r.tr, 4);
    field("ldt", r.ldt, 4);
    puts("\nprobe: tables");
    field("idt_base", r.idt_base, 8);
    field("idt_limit", r.idt_limit, 4);
    field("gdt_limit", r.gdt_limit, 4);
    puts("\nprobe: registers");
    field("eax", r.eax, 8);
    field("ebx", r.ebx, 8);
    field("ecx", r.ecx, 8);
    field("edx", r.edx, 8);
    field("edi", r.edi, 8);
    field("ebp", r.ebp, 8);
    field("esi", r.esi, 8);
    field("esp", r.esp, 8);
    puts("\nprobe: flags");
    // Bit 9 of eflags is the interrupt flag; in cr0, bit 0 is protected mode and bit 31 paging.
    field("if", (r.eflags >> 9) & 1, 1);
    field("pe", r.cr0 & 1, 1);
    field("pg", r.cr0 >> 31, 1);
    field("a20", a20_enabled(), 1);
    // Reading the data ports of the two interrupt controllers gives their interrupt masks.
    field("pic1", inb(0x21), 2);
    field("pic2", inb(0xA1), 2);
    puts("\n");

    const boot_params &bp = *reinterpret_cast<const boot_params *>(r.esi);
    puts("probe: boot_params");
    field("sentinel", bp.sentinel, 2);
    field("e820_entries", bp.e820_entries, 2);
    field("alt_mem_k", bp.alt_mem_k, 8);
    field("ext_mem_k", bp.screen_info.ext_mem_k, 4);
    field("cmd_line_ptr", bp.hdr.cmd_line_ptr, 8);
    field("code32_start", bp.hdr.code32_start, 8);
    field("ramdisk_image", bp.hdr.ramdisk_image, 8);
    field("ramdisk_size", bp.hdr.ramdisk_size, 8);
    field("eddbuf_entries", bp.eddbuf_entries, 2);
    field("edd_mbr_sig_buf_entries", bp.edd_mbr_sig_buf_entries, 2);
    field("mbr_sig0", bp.edd_mbr_sig_buffer[0], 8);
    field("kbd_status", bp.kbd_status, 2);
    puts("\n");
    // A reported count above 128 does not carry the loop past entry 127.
    for (int i = 0; i < bp.e820_entries && i < 128; i++) {
        const boot_e820_entry &e = bp.e820_table[i];
        puts("probe: e820 ");
        puthex(e.addr, 16);
        puts(" - ");
        // The printed end is exclusive: address 0 with size 0x9fc00 ends at 0x9fc00.
        puthex(e.addr + e.size, 16);
        puts(" = ");
        puthex(e.type, 1);
        puts("\n");
    }

    // The setup's segment base: its boot_params minus their offset in the segment.
    const u8 *loaded = reinterpret_cast<const u8 *>(r.esi - probe_boot_params_offset + 0x1F1);
    // With esi 0x91000 and an offset of 0x1000 the segment base is 0x90000, so the loaded header
    // is read from 0x901f1.
    const u8 *copied = reinterpret_cast<const u8 *>(&bp.hdr);
    // cmd_line_ptr is the one field the setup program may fill itself (the old protocol).
    const u32 cl_at = __builtin_offsetof(setup_header, cmd_line_ptr);
    bool others_differ = false, cmdline_differs = false;
    for (u32 i = 0; i < sizeof(setup_header); i++) {
        if (loaded[i] == copied[i])
            continue;
        // Differences in the four bytes of this field are reported separately and do not affect
        // "matches".
        if (i >= cl_at && i < cl_at + 4)
            cmdline_differs = true;
        else
            others_differ = true;
    }
    puts("probe: hdr");
    field("segment_base", r.esi - probe_boot_params_offset, 8);
    field("cmd_line_ptr_filled", cmdline_differs, 1);
    puts(others_differ ? " differs\n" : " matches\n");

    if (bp.hdr.cmd_line_ptr) {
        puts("probe: cmdline '");
        const char *line = reinterpret_cast<const char *>(bp.hdr.cmd_line_ptr);
        // Stops at the NUL or after 256 characters, whichever comes first.
        for (int i = 0; i < 256 && line[i]; i++)
            putc(line[i]);
        puts("'\n");
    }
    // The loop below reads exactly 16 bytes without looking for a terminator, so a smaller ramdisk
    // is not printed.
    if (bp.hdr.ramdisk_size >= 16) {
        puts("probe: ramdisk '");
        const char *rd = reinterpret_cast<const char *>(bp.hdr.ramdisk_image);
        for (int i = 0; i < 16; i++)
            putc(rd[i]);
        puts("'\n");
    }
    puts("probe: done\n");
    outb(0, 0xF4);
}
