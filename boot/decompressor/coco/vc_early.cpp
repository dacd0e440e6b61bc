// The first-stage #VC handler, in force while SEV is being detected: only CPUID can occur, and
// there is no GHCB page yet, so the answer comes from the SNP CPUID table or the MSR protocol.
#include "coco/sev.h"

#include "traps/idt.h"
#include "phys_mem.h"

namespace {
constexpr u8 opcode_0f = 0x0f;
constexpr u8 opcode_cpuid = 0xa2;
constexpr u32 cpuid_insn_length = 2;

[[noreturn]] void cannot_emulate() { sev_es_terminate(sev_term::set_general, sev_term::general); }
} // namespace

bool cpuid_answer_is_plausible(const cpuid_leaf &leaf)
{
    if (leaf.fn == 0x80000000 && leaf.eax < 0x8000001f)
        return false;
    if (leaf.fn == 0x8000001f && !(leaf.eax & (1u << 1)))
        return false;
    return true;
}

void do_vc_no_ghcb(pt_regs *regs, u64 exit_code)
{
    if (exit_code != sev_exit::cpuid || phys_read8(regs->ip) != opcode_0f || phys_read8(regs->ip + 1) != opcode_cpuid)
        cannot_emulate();
    cpuid_leaf leaf{static_cast<u32>(regs->ax), static_cast<u32>(regs->cx), 0, 0, 0, 0};
    int r = snp_cpuid(nullptr, nullptr, &leaf);
    if (r == -95)
        r = __sev_cpuid_hv_msr(&leaf);
    if (r != 0)
        cannot_emulate();
    regs->ax = leaf.eax;
    regs->bx = leaf.ebx;
    regs->cx = leaf.ecx;
    regs->dx = leaf.edx;
    // A hypervisor that denies SEV to an SEV guest is lying about more than this.
    if (!cpuid_answer_is_plausible(leaf))
        cannot_emulate();
    regs->ip += cpuid_insn_length;
}
