// Processor and port operations: the one place with inline assembly. Logic files call these.
#pragma once
#include <kavon/ktl/types.h>

namespace cpu {

// The "Nd" constraint lets the compiler encode a constant port up to 255 in the instruction and
// put other ports in DX.
inline void outb(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline u8 inb(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void outl(u16 port, u32 v) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
// The written value is of no interest; the port cycle itself takes the time that slow devices need
// between two accesses.
inline void io_wait() { outb(0x80, 0); }

inline u64 rdmsr(u32 msr)
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    // The instruction returns the value in two halves, so EDX = 1 and EAX = 2 give 0x100000002.
    return (u64{hi} << 32) | lo;
}
inline void wrmsr(u32 msr, u64 v)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<u32>(v)), "d"(static_cast<u32>(v >> 32)));
}

struct cpuid_regs {
    u32 eax, ebx, ecx, edx;
};
// ECX is loaded even for leaves without subleaves, because those that have them would otherwise
// answer for whatever the register held.
inline cpuid_regs cpuid(u32 leaf, u32 sub = 0)
{
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(sub));
    return r;
}

inline u64 read_cr2()
{
    u64 v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}
inline u64 read_cr3()
{
    u64 v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}
// The memory clobber makes the compiler finish pending page-table stores before the switch, which
// also drops the non-global TLB entries.
inline void write_cr3(u64 v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
inline u64 read_cr0()
{
    u64 v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}

inline u64 read_cr4()
{
    u64 v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}

inline u64 read_flags()
{
    u64 f;
    asm volatile("pushfq; popq %0" : "=r"(f) : : "memory");
    return f;
}
inline void irq_disable() { asm volatile("cli" : : : "memory"); }
inline void irq_enable() { asm volatile("sti" : : : "memory"); }
// 0x200 is bit 9 of RFLAGS, the interrupt-enable flag.
inline bool irqs_enabled() { return read_flags() & 0x200; }
inline void halt() { asm volatile("hlt" : : : "memory"); }
// Enables interrupts and halts in one step, so a wake-up interrupt between the two is not lost.
inline void safe_halt() { asm volatile("sti; hlt" : : : "memory"); }
inline void pause() { asm volatile("pause"); }
// Emits no instruction: it stops the compiler from moving memory accesses across it but does not
// order the processor's own.
inline void barrier() { asm volatile("" : : : "memory"); }

inline u64 rdtsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64{hi} << 32) | lo;
}
// The carry flag tells whether the processor delivered a number; on false, v holds no random data
// and the caller has to retry or do without.
inline bool rdrand(u64 &v)
{
    unsigned char ok;
    asm volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok));
    return ok;
}
inline bool rdseed(u64 &v)
{
    unsigned char ok;
    asm volatile("rdseed %0; setc %1" : "=r"(v), "=qm"(ok));
    return ok;
}

[[noreturn]] inline void ud2()
{
    asm volatile("ud2");
    __builtin_unreachable();
}

inline void invlpg(u64 va) { asm volatile("invlpg (%0)" : : "r"(va) : "memory"); }

// Packing puts base at offset 2, where lidt and lgdt expect it; natural alignment would move it to
// 8.
struct __attribute__((packed)) table_pointer {
    u16 limit;
    u64 base;
};
inline void lidt(const table_pointer &p) { asm volatile("lidt %0" : : "m"(p)); }
inline void lgdt(const table_pointer &p) { asm volatile("lgdt %0" : : "m"(p)); }
inline void ltr(u16 sel) { asm volatile("ltr %0" : : "r"(sel)); }

// This processor's offset of its per-processor area (read through GS).
extern "C" unsigned long this_cpu_off;
// Works only once the GS base is set and percpu_set_base has filled this processor's slot.
inline u64 percpu_base()
{
    u64 v;
    asm volatile("movq %%gs:%c1, %0" : "=r"(v) : "i"(&this_cpu_off));
    return v;
}

[[noreturn]] inline void halt_forever()
{
    // A non-maskable interrupt can still end hlt with interrupts off, hence the loop.
    for (;;) {
        irq_disable();
        halt();
    }
}

} // namespace cpu

// The address of this processor's instance of a per-processor variable.
template <class T> inline T *this_cpu_ptr(T &var)
{
    // The sum names the copy of the processor that runs this line, so the pointer goes stale for a
    // caller that moves to another one.
    return reinterpret_cast<T *>(cpu::percpu_base() + reinterpret_cast<u64>(&var));
}

#define DEFINE_PER_CPU(type, name) __attribute__((section(".data..percpu"))) type name

namespace cpu {
// Stores through GS, so the GS base must already select this processor's area; only the slot
// changes, not the GS base.
inline void percpu_set_base(u64 v)
{
    asm volatile("movq %0, %%gs:%c1" : : "r"(v), "i"(&this_cpu_off) : "memory");
}
} // namespace cpu
