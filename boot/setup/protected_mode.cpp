// The last step of the setup program: quiet the machine, open the A20 line and enter 32-bit
// protected mode at code32_start.
#include "bios.h"
#include "machine.h"
#include "setup.h"

static u8 inb(u16 port) { return setup_port_io.in_byte(port); }
static void outb(u8 v, u16 port) { setup_port_io.out_byte(v, port); }

// Descriptors for the hand-over: flat 4 GiB code at 0x10 and data at 0x18, and a task-state
// descriptor at 0x20 that only satisfies the processor's need for a loaded task register.
extern "C" {
alignas(16) const u64 setup_boot_gdt[5] = {
    0,
    0,
    0x00CF9B000000FFFFull,
    0x00CF93000000FFFFull,
    0x0000890010000067ull,
};
}

struct KAVON_PACKED descriptor_table_register {
    u16 limit;
    u32 base;
};
static_assert(sizeof(descriptor_table_register) == 6);

static const descriptor_table_register setup_null_idt_descriptor = {0, 0};
static descriptor_table_register setup_gdt_register;

extern "C" u32 a20_test(u32 passes)
{
    // Linear 0x200 through FS = 0 and 0x100200 through GS = 0xFFFF: the same word when A20 is off.
    u32 saved = far_read32(0, 0x200);
    u32 c = saved;
    u32 read = c;
    while (passes--) {
        c++;
        far_write32(0, 0x200, c);
        io_port_delay();
        read = far_read32_gs(0xFFFF, 0x210);
        if (read != c)
            break;
        c = read;
    }
    far_write32(0, 0x200, saved);
    return read ^ c;
}

extern "C" int keyboard_controller_drain()
{
    int ff_left = 32;
    for (u32 passes = 100000; passes; --passes) {
        io_port_delay();
        u8 status = inb(0x64);
        if (status == 0xFF) {
            // A missing controller floats the bus: all ones.
            if (--ff_left == 0)
                return -1;
        }
        if (status & 0x01) {
            io_port_delay();
            (void)inb(0x60);
        } else if (!(status & 0x02)) {
            return 0;
        }
    }
    return -1;
}

static void a20_bios()
{
    bios_register_set regs;
    bios_register_set_init(&regs);
    regs.ax = 0x2401;
    bios_call(0x15, &regs, nullptr);
}

static void a20_keyboard_controller()
{
    keyboard_controller_drain();
    outb(0xD1, 0x64);
    keyboard_controller_drain();
    outb(0xDF, 0x60);
    keyboard_controller_drain();
    outb(0xFF, 0x64);
    keyboard_controller_drain();
}

static void a20_fast()
{
    u8 v = inb(0x92);
    v = (v & 0xFE) | 0x02;
    outb(v, 0x92);
}

constexpr u32 A20_SHORT_TEST = 32;
constexpr u32 A20_LONG_TEST = 0x200000;

extern "C" int a20_gate_open()
{
    for (int pass = 0; pass < 255; pass++) {
        if (a20_test(A20_SHORT_TEST))
            return 0;
        a20_bios();
        if (a20_test(A20_SHORT_TEST))
            return 0;
        int kbc = keyboard_controller_drain();
        if (a20_test(A20_SHORT_TEST))
            return 0;
        if (kbc == 0) {
            a20_keyboard_controller();
            if (a20_test(A20_LONG_TEST))
                return 0;
        }
        a20_fast();
        if (a20_test(A20_LONG_TEST))
            return 0;
    }
    return -1;
}

extern "C" void enter_protected_mode()
{
    const setup_header &hdr = setup_boot_params.hdr;
    if (hdr.realmode_swtch) {
        call_realmode_hook(hdr.realmode_swtch);
    } else {
        cpu_cli();
        outb(0x80, 0x70); // NMI off through the CMOS index port
        io_port_delay();
    }
    if (a20_gate_open()) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }
    outb(0, 0xF0); // reset the numeric coprocessor
    io_port_delay();
    outb(0, 0xF1);
    io_port_delay();
    outb(0xFF, 0xA1); // mask every input of the secondary controller
    io_port_delay();
    outb(0xFB, 0x21); // and of the primary one but the cascade
    io_port_delay();

    load_idt(&setup_null_idt_descriptor);
    u32 base = cpu_read_ds() * 16u;
    setup_gdt_register.limit = sizeof setup_boot_gdt - 1;
    setup_gdt_register.base = base + setup_offset_of(setup_boot_gdt);
    load_gdt(&setup_gdt_register);
    set_pe_and_far_jump(hdr.code32_start, base + setup_offset_of(&setup_boot_params));
}
