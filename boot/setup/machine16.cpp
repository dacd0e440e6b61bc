// The setup program's seams as real-mode instructions. Pointers are offsets in the one segment
// that holds code, data and stack.
#include "machine.h"

extern "C" {
// Wraps port, segment, flag and control instructions in small functions that the rest of the setup
// program calls. They keep no variables, but several change the machine for whatever runs next:
// the far accessors leave FS or GS loaded, and writes to CR0, the MSRs and the descriptor table
// registers stay in force. A caller that needs the old value has to read it first and write it
// back, as the processor check does with EFLAGS.
extern char setup_end[]; // from the linker script

u8 port_in_byte(u16 port)
{
    u8 v;
    // volatile makes each call a real read. serial_putchar polls one port in a loop, and a reused
    // value would never show the status changing.
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void port_out_byte(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void port_out_word(u16 value, u16 port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

u8 far_read8(u16 seg, u16 off)
{
    u8 v;
    // The segment load and the access share one asm statement, so the compiler can't put another
    // use of FS between them.
    asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "rm"(seg), "r"(static_cast<u32>(off)) : "memory");
    return v;
}

u16 far_read16(u16 seg, u16 off)
{
    u16 v;
    asm volatile("movw %1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(v) : "rm"(seg), "r"(static_cast<u32>(off)) : "memory");
    return v;
}

void far_write16(u16 seg, u16 off, u16 value)
{
    asm volatile("movw %0, %%fs\n\tmovw %2, %%fs:(%1)" : : "rm"(seg), "r"(static_cast<u32>(off)), "r"(value) : "memory");
}

u32 far_read32(u16 seg, u16 off)
{
    u32 v;
    asm volatile("movw %1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "rm"(seg), "r"(static_cast<u32>(off)) : "memory");
    return v;
}

void far_write32(u16 seg, u16 off, u32 value)
{
    asm volatile("movw %0, %%fs\n\tmovl %2, %%fs:(%1)" : : "rm"(seg), "r"(static_cast<u32>(off)), "r"(value) : "memory");
}

u32 far_read32_gs(u16 seg, u16 off)
{
    u32 v;
    asm volatile("movw %1, %%gs\n\tmovl %%gs:(%2), %0" : "=r"(v) : "rm"(seg), "r"(static_cast<u32>(off)) : "memory");
    return v;
}

u16 cpu_read_ds()
{
    u16 v;
    asm volatile("movw %%ds, %0" : "=rm"(v));
    return v;
}

u16 cpu_read_fs()
{
    u16 v;
    asm volatile("movw %%fs, %0" : "=rm"(v));
    return v;
}

u16 cpu_read_gs()
{
    u16 v;
    asm volatile("movw %%gs, %0" : "=rm"(v));
    return v;
}

u32 cpu_read_sp()
{
    u32 v;
    asm volatile("movl %%esp, %0" : "=rm"(v));
    return v;
}

u32 setup_offset_of(const void *p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

void *setup_pointer(u32 offset) { return reinterpret_cast<void *>(static_cast<uintptr_t>(offset)); }

// setup_end marks a place and holds no value to read; its address is the result.
u32 setup_end_offset() { return setup_offset_of(setup_end); }

u32 cpu_read_eflags()
{
    u32 v;
    // The 32-bit forms are needed because AC and ID, which the processor check toggles, are bits
    // 18 and 21, beyond a 16-bit PUSHF.
    asm volatile("pushfl\n\tpopl %0" : "=r"(v));
    return v;
}

void cpu_write_eflags(u32 value) { asm volatile("pushl %0\n\tpopfl" : : "r"(value) : "cc"); }

void cpu_cpuid(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    u32 a, b, c, d;
    // ECX is loaded as well because leaves such as 7 choose their subleaf by it.
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

u64 cpu_rdmsr(u32 msr)
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    // EDX carries the upper half: 1 in EDX and 2 in EAX make 0x100000002.
    return (static_cast<u64>(hi) << 32) | lo;
}

void cpu_wrmsr(u32 msr, u64 value)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)));
}

u32 cpu_read_cr0()
{
    u32 v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}

void cpu_write_cr0(u32 value) { asm volatile("movl %0, %%cr0" : : "r"(value)); }

void cpu_fpu_probe(u16 *status, u16 *control)
{
    // "+m" tells the compiler that the old contents matter. Without an FPU nothing is stored, and
    // fpu_present needs its preset 0xFFFF to be there still.
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}

// Processors that predate PAUSE run the same bytes as a NOP.
void cpu_pause() { asm volatile("pause"); }

void cpu_cli() { asm volatile("cli"); }

// HLT ends at the next interrupt, so a lasting stop needs a loop around it, as in setup_halt.
void cpu_halt() { asm volatile("hlt"); }

void call_realmode_hook(u32 far_pointer)
{
    // The hook is a far routine of the loader's; it may change any register but the segment
    // registers and the stack pointer.
    asm volatile("lcallw *%0" : : "m"(far_pointer) : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}

// The 32-bit operand size loads all 32 bits of the table's base; the 16-bit form would take 24.
// The same holds for LGDT below.
void load_idt(const void *image) { asm volatile("lidtl (%0)" : : "r"(image)); }

void load_gdt(const void *image) { asm volatile("lgdtl (%0)" : : "r"(image)); }
}
