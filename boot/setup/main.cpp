// The setup program's main sequence: build boot_params from the header, ask the BIOS about the
// machine, and enter protected mode.
#include "bios.h"
#include "machine.h"
#include "setup.h"

extern "C" {
boot_params setup_boot_params;
port_io_hooks setup_port_io;
u32 setup_heap_cursor;
u32 setup_heap_end;
}

extern "C" void bios_register_set_init(bios_register_set *regs)
{
    setup::memset(regs, 0, sizeof *regs);
    regs->eflags = EFLAGS_CF;
    regs->ds = regs->es = cpu_read_ds();
    regs->fs = cpu_read_fs();
    regs->gs = cpu_read_gs();
}

extern "C" void setup_halt()
{
    for (;;)
        cpu_halt();
}

extern "C" int setup_heap_room()
{
    return static_cast<int>(setup_heap_end - setup_heap_cursor);
}

extern "C" u32 setup_heap_take(u32 size)
{
    setup_heap_cursor = (setup_heap_cursor + 1) & ~1u;
    u32 at = setup_heap_cursor;
    setup_heap_cursor += size;
    return at;
}

extern "C" void setup_boot_params_from_header()
{
    setup_header &hdr = setup_boot_params.hdr;
    setup::memcpy(&hdr, setup_pointer(SETUP_HEADER_OFFSET), sizeof hdr);

    // The old command-line protocol: a magic word and an offset in the first sector.
    const u16 *first_sector = static_cast<const u16 *>(setup_pointer(0));
    if (hdr.cmd_line_ptr == 0 && first_sector[0x20 / 2] == OLD_CL_MAGIC) {
        u16 off = first_sector[0x22 / 2];
        u32 seg = off < hdr.setup_move_size ? cpu_read_ds() : 0x9000;
        hdr.cmd_line_ptr = seg * 16 + off;
    }
}

static void setup_heap_init()
{
    setup_heap_cursor = setup_heap_end = setup_end_offset();
    const setup_header &hdr = setup_boot_params.hdr;
    if (!(hdr.loadflags & LOADFLAG_CAN_USE_HEAP)) {
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
        return;
    }
    // In 32 bits: a heap_end_ptr near the top of the segment must not wrap to a tiny heap end.
    u32 from_header = static_cast<u32>(hdr.heap_end_ptr) + 0x200;
    u32 sp = cpu_read_sp();
    u32 below_stack = sp > SETUP_STACK_SIZE ? sp - SETUP_STACK_SIZE : 0;
    setup_heap_end = from_header < below_stack ? from_header : below_stack;
}

static void announce_64bit_mode()
{
    bios_register_set regs;
    bios_register_set_init(&regs);
    regs.ax = 0xEC00;
    regs.bx = 2;
    bios_call(0x15, &regs, nullptr);
}

static void query_keyboard()
{
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ah = 0x02;
    bios_call(0x16, &in, &out);
    setup_boot_params.kbd_status = out.al;
    in.ax = 0x0305;
    in.bx = 0;
    bios_call(0x16, &in, nullptr);
}

static void query_ist()
{
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ax = 0xE980;
    in.edx = 0x47534943;
    bios_call(0x15, &in, &out);
    // Most BIOSes lack the call and answer with carry and an error code: no record then.
    if (bios_carry(out))
        return;
    ist_info &ist = setup_boot_params.ist_info;
    ist.signature = out.eax;
    ist.command = out.ebx;
    ist.event = out.ecx;
    ist.perf_level = out.edx;
}

extern "C" void setup_main()
{
    setup_port_io.in_byte = port_in_byte;
    setup_port_io.out_byte = port_out_byte;
    setup_port_io.out_word = port_out_word;

    setup_boot_params_from_header();
    setup_serial_console();
    if (!setup_cmdline_reachable() || setup_find_option_bool("debug"))
        setup_puts("early console in setup code\n");

    setup_heap_init();

    if (setup_cpu_check()) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }

    announce_64bit_mode();
    probe_memory_map();
    query_keyboard();
    if (setup_cpu_level() > 5)
        query_ist();
    probe_bios_disks();
    choose_video_mode();
    enter_protected_mode();
}
