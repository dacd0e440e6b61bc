/*
 * Stands in for the hardware and BIOS beneath the setup program, so its code can run as an
 * ordinary process. Constructing a fake_machine publishes it through the global pointer, and the
 * extern "C" functions then act on that object, so one must be alive while setup code runs. BIOS
 * calls go to handlers the test registered and are logged with their registers before and after.
 * Halting or entering protected mode must not return, so those functions record the reason and
 * jump back into run_until_stop(). The program's own globals live outside the object and are
 * cleared separately by reset_setup_state().
 */
#include "fake_machine.h"

#include <cstring>

#include <gtest/gtest.h>

#include "cpu_check.h"
#include "video.h"

fake_machine *machine;

fake_machine::fake_machine()
{
    // Must come before reset_setup_state(), which reads setup_end through this pointer.
    machine = this;
    // Handlers are keyed by interrupt number and AH, here 0x100E. This one captures the object's
    // address, so a copy of the machine would still write to the original's screen.
    services[0x10 << 8 | 0x0E] = [this](const bios_register_set &in, bios_register_set &) {
        screen += static_cast<char>(in.al);
    };
    // Line status register of the first serial port; bit 5 reports an empty transmit register, so
    // a sender that polls it goes ahead.
    port_in[0x3F8 + 5] = [] { return u8{0x20}; };
    reset_setup_state();
}

fake_machine::~fake_machine() { machine = nullptr; }

void fake_machine::put_string(u32 at, const std::string &s)
{
    // The extra byte copies the terminating zero.
    std::memcpy(&memory[at], s.c_str(), s.size() + 1);
}

void fake_machine::set_cmdline(const std::string &s, u32 at)
{
    put_string(at, s);
    // Both copies are set because setup_main() takes the header from the segment, while tests that
    // call a probe directly rely on setup_boot_params.
    loaded_header().cmd_line_ptr = at;
    setup_boot_params.hdr.cmd_line_ptr = at;
}

std::vector<bios_call_record> fake_machine::calls_to(u8 intno, u8 ah) const
{
    std::vector<bios_call_record> r;
    // Matches AH as passed in; a handler may have replaced it in the answer.
    for (const auto &c : calls)
        if (c.intno == intno && c.in.ah == ah)
            r.push_back(c);
    return r;
}

std::vector<port_access> fake_machine::port_log(u16 port) const
{
    std::vector<port_access> r;
    for (const auto &p : ports)
        if (p.port == port)
            r.push_back(p);
    return r;
}

void fake_machine::give_cpu(const std::string &vendor, u32 family, u32 model, u32 edx1, u32 ext_edx, u32 ecx1)
{
    u32 v[3];
    std::memcpy(v, vendor.data(), 12);
    // CPUID returns the vendor in the order EBX, EDX, ECX, but the struct lists ecx before edx,
    // hence v[2] before v[1]. The vendor string needs at least 12 characters.
    cpuid[{0, 0}] = {1, v[0], v[2], v[1]};
    // The model is split into low and extended nibbles, and a family above 15 puts the excess in
    // bits 20 and up. Family 6, model 0x55 gives 0x50650; family 0x17 gives 0xF in the base field
    // and 8 in the extended one.
    u32 eax = (model & 0xF) << 4 | (family > 15 ? 15 : family) << 8 | ((model >> 4) << 16);
    if (family > 15)
        eax |= (family - 15) << 20;
    cpuid[{1, 0}] = {eax, 0, ecx1, edx1};
    // Announces 0x80000001 as the highest extended leaf, so a caller that checks the range goes on
    // to read it.
    cpuid[{0x80000000, 0}] = {0x80000001, 0, 0, 0};
    cpuid[{0x80000001, 0}] = {0, 0, 0, ext_edx};
}

void reset_setup_state()
{
    std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
    std::memset(&setup_cpu_flags, 0, sizeof setup_cpu_flags);
    setup_serial_port_base = 0;
    // Cursor and end are equal, so the heap starts out with no room. Without a machine both are 0.
    setup_heap_cursor = setup_heap_end = machine ? machine->setup_end : 0;
    setup_port_io = {port_in_byte, port_out_byte, port_out_word};
    // The video state lies in the zero-initialised data too; only the probes fill the cards.
    video_adapter = video_graphic_mode = video_do_restore = 0;
    video_segment = video_force_cols = video_force_rows = 0;
    video_saved_screen = {};
    video_cards_probed[0] = video_cards_probed[1] = 0;
    // Modes found by an earlier test would otherwise still be listed in the next one.
    for (video_card &card : video_card_table) {
        card.modes = nullptr;
        card.mode_count = 0;
    }
    std::memset(vesa_controller_info_buffer, 0, sizeof vesa_controller_info_buffer);
    std::memset(vesa_mode_info_buffer, 0, sizeof vesa_mode_info_buffer);
}

machine_stop run_until_stop(const std::function<void()> &f)
{
    machine->stop = machine_stop::none;
    // setjmp returns 0 at first and 1 after a longjmp, so f runs once. If f returns by itself the
    // result is none. Frames cut off by the jump run no destructors, so f must not hold objects
    // that need them.
    if (setjmp(machine->stop_point) == 0)
        f();
    return machine->stop;
}

// ---- the seams --------------------------------------------------------------------------------

static std::vector<const void *> registered_objects;

extern "C" {

u8 port_in_byte(u16 port)
{
    auto it = machine->port_in.find(port);
    u8 v = it == machine->port_in.end() ? 0xFF : it->second();
    machine->ports.push_back({port, v, false, 1});
    return v;
}

void port_out_byte(u8 value, u16 port)
{
    // The bus delay is counted, not logged: the A20 tests write it millions of times.
    if (port == 0x80 && value == 0) {
        machine->delays++;
        return;
    }
    machine->ports.push_back({port, value, true, 1});
    // A base of 0 means no serial port is in use, so nothing is collected then.
    if (setup_serial_port_base && port == setup_serial_port_base)
        machine->serial += static_cast<char>(value);
    if (machine->port_out)
        machine->port_out(port, value);
}

void port_out_word(u16 value, u16 port) { machine->ports.push_back({port, value, true, 2}); }

u8 far_read8(u16 seg, u16 off)
{
    // The segment stays in fs as a real far access would leave it, and cpu_read_fs() reports it
    // afterwards.
    machine->fs = seg;
    return machine->memory[machine->linear(seg, off)];
}

u16 far_read16(u16 seg, u16 off)
{
    machine->fs = seg;
    u16 v;
    // memcpy because the address may be unaligned.
    std::memcpy(&v, &machine->memory[machine->linear(seg, off)], 2);
    return v;
}

void far_write16(u16 seg, u16 off, u16 value)
{
    machine->fs = seg;
    std::memcpy(&machine->memory[machine->linear(seg, off)], &value, 2);
}

u32 far_read32(u16 seg, u16 off)
{
    machine->fs = seg;
    u32 v;
    std::memcpy(&v, &machine->memory[machine->linear(seg, off)], 4);
    return v;
}

void far_write32(u16 seg, u16 off, u32 value)
{
    machine->fs = seg;
    std::memcpy(&machine->memory[machine->linear(seg, off)], &value, 4);
}

u32 far_read32_gs(u16 seg, u16 off)
{
    machine->gs = seg;
    u32 v;
    std::memcpy(&v, &machine->memory[machine->linear(seg, off)], 4);
    return v;
}

u16 cpu_read_ds() { return fake_machine::SEGMENT; }
u16 cpu_read_fs() { return machine->fs; }
u16 cpu_read_gs() { return machine->gs; }
u32 cpu_read_sp() { return machine->sp; }

// Offsets below 64 KiB are the segment itself; objects of the twin that the BIOS is shown get
// offsets of their own above it.
u32 setup_offset_of(const void *p)
{
    const u8 *b = static_cast<const u8 *>(p);
    if (b >= machine->segment() && b < machine->segment() + 0x10000)
        return static_cast<u32>(b - machine->segment());
    // The same object must get the same offset each time, so known pointers are looked up first.
    // The third one registered gets 0x102000. The list is never emptied, so offsets hold across
    // tests.
    for (size_t i = 0; i < registered_objects.size(); i++)
        if (registered_objects[i] == p)
            return 0x100000 + static_cast<u32>(i) * 0x1000;
    registered_objects.push_back(p);
    return 0x100000 + static_cast<u32>(registered_objects.size() - 1) * 0x1000;
}

void *setup_pointer(u32 offset)
{
    if (offset < 0x10000)
        return machine->segment() + offset;
    // An offset between 0x10000 and 0x100000 wraps in the subtraction and yields a huge index.
    // EXPECT_LT reports that but carries on, so at() is what prevents the bad access by throwing.
    u32 index = (offset - 0x100000) / 0x1000;
    EXPECT_LT(index, registered_objects.size()) << "offset " << std::hex << offset << " names nothing";
    return const_cast<void *>(registered_objects.at(index));
}

u32 setup_end_offset() { return machine->setup_end; }

u32 cpu_read_eflags() { return machine->eflags; }
void cpu_write_eflags(u32 value)
{
    // Bits outside the mask keep their value. Taking bit 21 out of eflags_writable thus models a
    // processor without CPUID, as toggling it has no effect.
    machine->eflags = (machine->eflags & ~machine->eflags_writable) | (value & machine->eflags_writable);
}

void cpu_cpuid(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    machine->cpuid_calls++;
    EXPECT_TRUE(machine->eflags_writable & (1u << 21)) << "CPUID on a processor without it";
    cpuid_regs r{};
    // A leaf missing from the table reads as four zeros.
    auto it = machine->cpuid.find({leaf, subleaf});
    if (it != machine->cpuid.end())
        r = it->second;
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

u64 cpu_rdmsr(u32 msr)
{
    auto it = machine->msrs.find(msr);
    EXPECT_NE(it, machine->msrs.end()) << "RDMSR of an MSR the processor lacks: " << std::hex << msr;
    return it == machine->msrs.end() ? 0 : it->second;
}

void cpu_wrmsr(u32 msr, u64 value)
{
    EXPECT_TRUE(machine->msrs.count(msr)) << "WRMSR of an MSR the processor lacks: " << std::hex << msr;
    machine->msrs[msr] = value;
    machine->msr_writes.push_back({msr, value});
    // Runs after the value is stored, so the hook sees the new MSR and can change the machine in
    // response.
    if (machine->on_msr_write)
        machine->on_msr_write();
}

u32 cpu_read_cr0() { return machine->cr0; }
void cpu_write_cr0(u32 value) { machine->cr0 = value; }

void cpu_fpu_probe(u16 *status, u16 *control)
{
    // Without an FPU the caller's values stay untouched, which is how the probe can tell.
    if (machine->fpu) {
        *status = 0;
        *control = 0x037F;
    }
}

void cpu_pause() {}
void cpu_cli() { machine->interrupts = false; }

void cpu_halt()
{
    machine->stop = machine_stop::halted;
    longjmp(machine->stop_point, 1);
}

void call_realmode_hook(u32 far_pointer) { machine->realmode_hook_called = far_pointer; }

void load_idt(const void *image)
{
    // Six bytes are the whole operand, a 16-bit limit and a 32-bit base; they are copied, so the
    // image need not survive the call.
    machine->idt.assign(static_cast<const u8 *>(image), static_cast<const u8 *>(image) + 6);
}

void load_gdt(const void *image)
{
    machine->gdt.assign(static_cast<const u8 *>(image), static_cast<const u8 *>(image) + 6);
}

void set_pe_and_far_jump(u32 target, u32 boot_params_linear)
{
    machine->jump_target = target;
    machine->jump_boot_params = boot_params_linear;
    // Set before the jump, since run_until_stop() returns this field.
    machine->stop = machine_stop::jumped;
    longjmp(machine->stop_point, 1);
}

void bios_call(u8 intno, const bios_register_set *in, bios_register_set *out)
{
    // The answer starts as a copy of the input, so with no handler the registers come back
    // unchanged and carry remains as the caller set it.
    bios_call_record rec{intno, *in, *in};
    // A whole-interrupt handler wins over one for a single AH. Its key has bit 16 set, above the
    // largest ordinary key 0xFFFF, so the two cannot collide.
    auto it = machine->services.find(fake_machine::WHOLE_INTERRUPT | intno);
    if (it == machine->services.end())
        it = machine->services.find(intno << 8 | in->ah);
    if (it != machine->services.end())
        it->second(*in, rec.out);
    machine->calls.push_back(rec);
    // Written last and from the record, so in and out may be the same object; out may also be
    // null.
    if (out)
        *out = rec.out;
}

} // extern "C"
