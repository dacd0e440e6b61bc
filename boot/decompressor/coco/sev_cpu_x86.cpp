// The image's side of the SEV processor seam of sev_cpu.h.
#include "coco/sev_cpu.h"

namespace sev_cpu {

u64 read_msr(u32 msr)
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    // RDMSR returns its result split across EDX:EAX, so hi is widened to 64 bits first; shifting a
    // u32 by 32 would be undefined.
    return u64{hi} << 32 | lo;
}

void write_msr(u32 msr, u64 value)
{
    // The memory clobber makes the compiler finish pending stores, such as the GHCB page's fields,
    // before the MSR write.
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32))
                 : "memory");
}

// "rep; vmmcall" is VMGEXIT; the older assembler spelling keeps it independent of binutils.
void vmgexit() { asm volatile("rep; vmmcall" : : : "memory"); }

u64 svsm_vmgexit(u64 rax, u64 rcx, u64 rdx, u64 r8, u64 r9)
{
    // R8 and R9 have no constraint letter of their own, so register variables pin the values
    // there.
    register u64 r8_in asm("r8") = r8;
    register u64 r9_in asm("r9") = r9;
    // All five registers are in-out because the call may change them; only RAX is handed back.
    asm volatile("rep; vmmcall"
                 : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8_in), "+r"(r9_in)
                 :
                 : "memory");
    return rax;
}

pvalidate_result pvalidate_4k(u64 vaddr, bool validate)
{
    u32 rax;
    bool carry;
    // PVALIDATE: F2 0F 01 FF.
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff\n\tsetc %1"
                 : "=a"(rax), "=qm"(carry)
                 : "a"(vaddr), "c"(0), "d"(validate ? 1 : 0)
                 : "memory", "cc");
    return {rax, carry};
}

u64 rmpadjust_vmpl1(u64 vaddr)
{
    u64 rax;
    // RMPADJUST: F3 0F 01 FE; RCX 0 = 4 KiB page, RDX 1 = target VMPL 1, no permissions.
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
                 : "=a"(rax)
                 : "a"(vaddr), "c"(0), "d"(1)
                 : "memory", "cc");
    return rax;
}

bool rdrand64(u64 *value)
{
    bool ok;
    // RDRAND reports success in the carry flag, so SETC must capture it before anything else
    // changes the flags.
    asm volatile("rdrand %0\n\tsetc %1" : "=r"(*value), "=qm"(ok) : : "cc");
    return ok;
}

u64 xgetbv(u32 index)
{
    u32 lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return u64{hi} << 32 | lo;
}

u64 save_flags_disable_interrupts()
{
    u64 flags;
    // The flags are saved before CLI, so the returned value still shows whether interrupts were
    // enabled.
    asm volatile("pushfq\n\tpopq %0\n\tcli" : "=r"(flags) : : "memory");
    return flags;
}

void restore_interrupts(u64 saved_flags)
{
    if (saved_flags & flags_if)
        asm volatile("sti" : : : "memory");
}

void halt_forever()
{
    for (;;)
        asm volatile("hlt" : : : "memory");
}

void halt_forever_without_stack()
{
    // The loop sits in the same asm statement as the stack switch, so no compiled code runs on the
    // new RSP, 0xfffffffffffff000.
    asm volatile("movq $-4096, %%rsp\n1:\thlt\n\tjmp 1b" : : : "memory");
    __builtin_unreachable();
}

} // namespace sev_cpu
