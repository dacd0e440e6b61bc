// The second-stage #VC handler, in force from the relocated head until the kernel core runs:
// CPUID, RDTSC, RDTSCP and port I/O, each checked against the decoded instruction and emulated
// through the GHCB page.
#include "coco/sev.h"

#include "traps/idt.h"
#include "phys_mem.h"
#include "coco/sev_cpu.h"

namespace {

// Answers a #VC by decoding the instruction at the saved ip, checking it against the exit code and
// asking the hypervisor for the result; CPUID tries snp_cpuid first. handle_vc_exception prepares
// the shared GHCB and picks an emulator, which calls out through hv_call_or_die and takes register
// results through returned. Results go straight into the saved pt_regs, and ip moves on once the
// instruction is complete. Mismatches and failed calls end in cannot_emulate, which does not
// return, so the emulators carry no error path back.
constexpr u32 max_insn_length = 15;

[[noreturn]] void cannot_emulate() { sev_es_terminate(sev_term::set_general, sev_term::general); }

// Port-I/O exit information (the processor's IOIO intercept format).
namespace ioio {
constexpr u64 type_in = 1ull << 0;
constexpr u64 string = 1ull << 2;
constexpr u64 rep = 1ull << 3;
constexpr u64 size8 = 1ull << 4;
constexpr u64 size16 = 1ull << 5;
constexpr u64 size32 = 1ull << 6;
constexpr u64 addr16 = 1ull << 7;
constexpr u64 addr32 = 1ull << 8;
constexpr u64 addr64 = 1ull << 9;
constexpr unsigned seg_shift = 10;
constexpr u64 seg_ds = 3;
constexpr unsigned port_shift = 16;
} // namespace ioio

u8 opcode_byte(const insn &i, unsigned n) { return i.opcode.nbytes > n ? i.opcode.bytes[n] : 0; }

// The length has to match as well, so a longer opcode that merely begins with the same two bytes
// is refused.
bool opcode_is(const insn &i, u8 b0, u8 b1)
{
    return i.opcode.nbytes == 2 && i.opcode.bytes[0] == b0 && i.opcode.bytes[1] == b1;
}

// The exit information of an IN/OUT/INS/OUTS; false for any other instruction.
bool ioio_exit_info(es_em_ctxt &ctxt, u64 *info, u32 *size)
{
    insn &i = ctxt.insn;
    if (i.opcode.nbytes != 1)
        return false;
    u8 op = opcode_byte(i, 0);
    // Bit 0 separates the byte forms from the wide ones: 0x6c moves bytes, 0x6d words or
    // doublewords. A 64-bit operand size still gives 4, the widest port access there is.
    bool wide = (op & 1) != 0;
    u64 port;
    switch (op) {
    case 0x6c: case 0x6d: // INS
        *info = ioio::type_in | ioio::string;
        port = ctxt.regs->dx & 0xffff;
        break;
    case 0x6e: case 0x6f: // OUTS
        *info = ioio::string | ioio::seg_ds << ioio::seg_shift;
        port = ctxt.regs->dx & 0xffff;
        break;
    case 0xe4: case 0xe5: // IN from an immediate port
        *info = ioio::type_in;
        // The cast keeps the port within 0..0xff, so a sign-extended immediate cannot spill into
        // the bits above the port field.
        port = static_cast<u8>(i.immediate.bytes[0]);
        break;
    case 0xe6: case 0xe7: // OUT to an immediate port
        *info = 0;
        port = static_cast<u8>(i.immediate.bytes[0]);
        break;
    case 0xec: case 0xed: // IN from DX
        *info = ioio::type_in;
        port = ctxt.regs->dx & 0xffff;
        break;
    case 0xee: case 0xef: // OUT to DX
        *info = 0;
        port = ctxt.regs->dx & 0xffff;
        break;
    default:
        return false;
    }
    *info |= port << ioio::port_shift;
    if (insn_has_rep_prefix(&i))
        *info |= ioio::rep;
    *size = !wide ? 1 : (i.opnd_bytes == 2 ? 2 : 4);
    *info |= *size == 1 ? ioio::size8 : *size == 2 ? ioio::size16 : ioio::size32;
    switch (i.addr_bytes) {
    case 2: *info |= ioio::addr16; break;
    case 4: *info |= ioio::addr32; break;
    case 8: *info |= ioio::addr64; break;
    default: break;
    }
    // Example: OUT DX, AL (0xee) to port 0x3f8 with 64-bit addressing gives 0x3f8 << 16 | size8 |
    // addr64 = 0x3f80210.
    return true;
}

void hv_call_or_die(ghcb *g, es_em_ctxt *ctxt, u64 exit_code, u64 info1, u64 info2)
{
    if (sev_es_ghcb_hv_call(g, ctxt, exit_code, info1, info2) != ES_OK)
        cannot_emulate();
}

// Hands value on only if the field's valid bit is set; otherwise whatever the page happened to
// hold would pass for a result.
u64 returned(const ghcb *g, unsigned bit, u64 value)
{
    if (!ghcb_is_valid(g, bit))
        cannot_emulate();
    return value;
}

// Returns true when the instruction is complete (ip is to advance).
bool emulate_ioio(ghcb *g, es_em_ctxt *ctxt)
{
    pt_regs *regs = ctxt->regs;
    u64 info;
    u32 size;
    if (!ioio_exit_info(*ctxt, &info, &size))
        cannot_emulate();
    u64 mask = size == 4 ? 0xffffffffull : (1ull << (8 * size)) - 1;

    if (!(info & ioio::string)) {
        // Only the operand's own bytes are shown to the hypervisor: a byte OUT with RAX 0x1234
        // sends 0x34, and an input sends 0.
        g->save.rax = (info & ioio::type_in) ? 0 : regs->ax & mask;
        ghcb_mark_valid(g, GHCB_FIELD_BIT(rax));
        hv_call_or_die(g, ctxt, sev_exit::ioio, info, 0);
        // As the processor does: a byte or word input keeps the rest of RAX, a doubleword
        // input clears the upper half.
        if (info & ioio::type_in) {
            u64 value = returned(g, GHCB_FIELD_BIT(rax), g->save.rax) & mask;
            regs->ax = size == 4 ? value : (regs->ax & ~mask) | value;
        }
        return true;
    }

    bool down = (regs->flags & sev_cpu::flags_df) != 0;
    bool rep = (info & ioio::rep) != 0;
    u64 count = 1;
    if (rep) {
        // One exit moves no more elements than the shared buffer holds; without a REP prefix the
        // count stays 1.
        u64 fits = ghcb_shared_buffer_size / size;
        count = regs->cx < fits ? regs->cx : fits;
    }
    // With the direction flag set the step is a negative size in wrapping arithmetic: for words,
    // element 1 lies at si - 2.
    u64 step = down ? -u64{size} : u64{size};
    bool in = (info & ioio::type_in) != 0;
    if (!in) {
        // The buffer is filled upwards in transfer order even when memory is walked downwards.
        for (u64 n = 0; n < count; n++)
            phys_read_bytes(regs->si + n * step, g->shared_buffer + n * size, size);
    }
    g->save.sw_scratch = reinterpret_cast<u64>(g->shared_buffer);
    ghcb_mark_valid(g, GHCB_FIELD_BIT(sw_scratch));
    hv_call_or_die(g, ctxt, sev_exit::ioio, info, count);
    if (in) {
        for (u64 n = 0; n < count; n++)
            phys_write_bytes(regs->di + n * step, g->shared_buffer + n * size, size);
        regs->di += count * step;
    } else {
        regs->si += count * step;
    }
    if (rep) {
        // The index register and RCX now account for the elements moved, so the rerun starts
        // exactly where this portion ended. An RCX of 0 moves nothing and completes at once.
        regs->cx -= count;
        if (regs->cx != 0)
            return false; // the instruction runs again for the next portion
    }
    return true;
}

// Two sources in turn: snp_cpuid answers if it can, and its result is final; otherwise the leaf is
// requested through the GHCB.
void emulate_cpuid(ghcb *g, es_em_ctxt *ctxt)
{
    pt_regs *regs = ctxt->regs;
    cpuid_leaf leaf{static_cast<u32>(regs->ax), static_cast<u32>(regs->cx), 0, 0, 0, 0};
    int r = snp_cpuid(g, ctxt, &leaf);
    if (r == 0) {
        regs->ax = leaf.eax;
        regs->bx = leaf.ebx;
        regs->cx = leaf.ecx;
        regs->dx = leaf.edx;
        return;
    }
    // -95 is the one failure that falls through to the hypervisor; any other non-zero result is
    // fatal.
    if (r != -95)
        cannot_emulate();
    // RAX and RCX select leaf and subleaf. XCR0 goes along because some CPUID results, such as the
    // XSAVE area size, depend on it.
    g->save.rax = regs->ax;
    g->save.rcx = regs->cx;
    g->save.xcr0 = cpuid_xcr0_value();
    ghcb_mark_valid(g, GHCB_FIELD_BIT(rax));
    ghcb_mark_valid(g, GHCB_FIELD_BIT(rcx));
    ghcb_mark_valid(g, GHCB_FIELD_BIT(xcr0));
    hv_call_or_die(g, ctxt, sev_exit::cpuid, 0, 0);
    u64 rax = returned(g, GHCB_FIELD_BIT(rax), g->save.rax);
    u64 rbx = returned(g, GHCB_FIELD_BIT(rbx), g->save.rbx);
    u64 rcx = returned(g, GHCB_FIELD_BIT(rcx), g->save.rcx);
    u64 rdx = returned(g, GHCB_FIELD_BIT(rdx), g->save.rdx);
    // CPUID writes 32-bit registers, which clears their upper halves whatever the hypervisor sent.
    regs->ax = static_cast<u32>(rax);
    regs->bx = static_cast<u32>(rbx);
    regs->cx = static_cast<u32>(rcx);
    regs->dx = static_cast<u32>(rdx);
}

// Serves both time-stamp instructions: exit_code names the request and decides whether RCX is
// expected back too.
void emulate_rdtsc(ghcb *g, es_em_ctxt *ctxt, u64 exit_code)
{
    hv_call_or_die(g, ctxt, exit_code, 0, 0);
    u64 rax = returned(g, GHCB_FIELD_BIT(rax), g->save.rax);
    u64 rdx = returned(g, GHCB_FIELD_BIT(rdx), g->save.rdx);
    // The time-stamp instructions write EDX:EAX (and ECX), clearing the upper halves.
    if (exit_code == sev_exit::rdtscp)
        ctxt->regs->cx = static_cast<u32>(returned(g, GHCB_FIELD_BIT(rcx), g->save.rcx));
    ctxt->regs->ax = static_cast<u32>(rax);
    ctxt->regs->dx = static_cast<u32>(rdx);
}

} // namespace

void handle_vc_exception(pt_regs *regs, u64 exit_code)
{
    // The GHCB is brought up on the first exception that needs it; later ones find active_ghcb
    // set.
    if (!active_ghcb && !bring_up_boot_ghcb())
        cannot_emulate();
    ghcb *g = active_ghcb;
    // Comes before any field is marked, because returned relies on the valid bits belonging to
    // this exit.
    ghcb_invalidate(g);
    es_em_ctxt ctxt{};
    ctxt.regs = regs;

    if (exit_code >= sev_exit::exception_first && exit_code <= sev_exit::exception_last)
        cannot_emulate();

    // The full 15 bytes, the longest x86 instruction, are fetched whatever the real length; the
    // decoder finds where it ends.
    u8 buffer[max_insn_length];
    phys_read_bytes(regs->ip, buffer, sizeof(buffer));
    if (insn_decode(&ctxt.insn, buffer, sizeof(buffer), INSN_MODE_64) != 0)
        cannot_emulate();

    bool complete = true;
    switch (exit_code) {
    case sev_exit::cpuid:
        if (!opcode_is(ctxt.insn, 0x0f, 0xa2))
            cannot_emulate();
        emulate_cpuid(g, &ctxt);
        break;
    case sev_exit::rdtsc:
        if (!opcode_is(ctxt.insn, 0x0f, 0x31))
            cannot_emulate();
        emulate_rdtsc(g, &ctxt, exit_code);
        break;
    case sev_exit::rdtscp:
        // 0f 01 is shared by many instructions; the ModRM byte f9 is what singles out RDTSCP.
        if (!opcode_is(ctxt.insn, 0x0f, 0x01) || ctxt.insn.modrm.bytes[0] != 0xf9)
            cannot_emulate();
        emulate_rdtsc(g, &ctxt, exit_code);
        break;
    case sev_exit::ioio:
        complete = emulate_ioio(g, &ctxt);
        break;
    default:
        cannot_emulate();
    }
    // An unfinished string transfer leaves ip in place, so returning executes the same instruction
    // again and raises the next #VC.
    if (complete)
        regs->ip += ctxt.insn.length;
}
