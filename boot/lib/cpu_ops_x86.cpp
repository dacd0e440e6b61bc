// The processor operations of <kavon/cpu_ops.h>, for x86-64 freestanding builds.
#include <kavon/cpu_ops.h>

namespace cpu_ops {

cpuid_regs cpuid(u32 leaf, u32 subleaf)
{
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

u64 read_flags()
{
    u64 flags;
    asm volatile("pushfq\n\tpopq %0" : "=r"(flags));
    return flags;
}

void write_flags(u64 flags)
{
    asm volatile("pushq %0\n\tpopfq" : : "r"(flags) : "cc", "memory");
}

u64 read_cr0()
{
    u64 value;
    asm volatile("movq %%cr0, %0" : "=r"(value));
    return value;
}

void write_cr0(u64 value)
{
    asm volatile("movq %0, %%cr0" : : "r"(value) : "memory");
}

fpu_probe_words fpu_init_probe()
{
    // Both words start as 0xffff, so if no x87 unit stores an answer the status stays nonzero,
    // which fpu_present() takes as absent.
    u16 status = 0xffff;
    u16 control = 0xffff;
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(status), "+m"(control));
    return {status, control};
}

bool rdrand64(u64 *value)
{
    // The carry flag tells whether a random number was delivered; on false, *value must not be
    // used.
    u8 ok;
    asm volatile("rdrand %0\n\tsetc %1" : "=r"(*value), "=qm"(ok) : : "cc");
    return ok != 0;
}

u64 rdtsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    // The upper half is widened first, because shifting a u32 by 32 is undefined.
    return u64{hi} << 32 | lo;
}

} // namespace cpu_ops
