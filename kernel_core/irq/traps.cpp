// Interrupt table and exception reports.
#include "arch/cpu.h"
#include "arch/layout.h"
#include "irq/irq.h"
#include "irq/trap_frame.h"
#include "lib/klib.h"
#include "log/printk.h"
#include "sched/sched.h"

// Entry stub addresses, indexed by vector; idt_init copies each one into its gate.
extern "C" const u64 trap_vector_table[256];
extern "C" u64 early_gdt[16];

namespace {
struct idt_gate {
    u16 offset_low;
    u16 selector;
    u8 ist;
    u8 type_attr;
    u16 offset_mid;
    u32 offset_high;
    u32 reserved;
} KAVON_PACKED;
static_assert(sizeof(idt_gate) == 16);

// Packing matters here: the processor expects rsp[0] at offset 4, where a u64 would not fall by
// natural alignment.
struct tss64 {
    u32 reserved0;
    u64 rsp[3];
    u64 reserved1;
    u64 ist[7];
    u64 reserved2;
    u16 reserved3;
    u16 iomap_base;
} KAVON_PACKED;
static_assert(sizeof(tss64) == 104);
static_assert(__builtin_offsetof(tss64, ist) == 36);

idt_gate idt[256] __attribute__((aligned(16)));
tss64 tss __attribute__((aligned(16)));
// Double faults and NMIs get their own stack: a kernel stack overflow must still be reported.
alignas(16) u8 fault_stack[8192];
alignas(16) u8 nmi_stack[8192];

const char *const exception_names[32] = {
    "divide error", "debug", "NMI", "breakpoint", "overflow", "bound range", "invalid opcode",
    "device not available", "double fault", "coprocessor segment overrun", "invalid TSS",
    "segment not present", "stack fault", "general protection", "page fault", "reserved",
    "x87 floating point", "alignment check", "machine check", "SIMD floating point",
    "virtualisation", "control protection", "reserved", "reserved", "reserved", "reserved",
    "reserved", "reserved", "hypervisor injection", "VMM communication", "security", "reserved"};

// Splits the handler address over three fields: 0xffffffff81234567 becomes low 0x4567, mid 0x8123
// and high 0xffffffff. Type 0x8e is a present ring 0 interrupt gate, so the processor enters the
// stub with interrupts off.
void set_gate(int vector, u64 handler, u8 ist)
{
    idt_gate &g = idt[vector];
    g.offset_low = static_cast<u16>(handler);
    g.selector = KERNEL_CS;
    g.ist = ist;
    g.type_attr = 0x8e;
    g.offset_mid = static_cast<u16>(handler >> 16);
    g.offset_high = static_cast<u32>(handler >> 32);
    g.reserved = 0;
}

void install_tss()
{
    // Stacks grow down, so each entry holds the address just past its array. A gate numbers these
    // stacks from 1, with 0 meaning no switch; ist[0] is therefore the stack that a gate calls 1.
    tss.ist[0] = reinterpret_cast<u64>(fault_stack + sizeof(fault_stack));
    tss.ist[1] = reinterpret_cast<u64>(nmi_stack + sizeof(nmi_stack));
    // An offset beyond the segment limit tells the processor that there is no I/O permission
    // bitmap.
    tss.iomap_base = sizeof(tss);
    u64 base = reinterpret_cast<u64>(&tss);
    u64 limit = sizeof(tss) - 1;
    // A 64-bit TSS descriptor takes two GDT slots: the first holds the limit, the type and the low
    // 32 bits of the base, the second the high 32 bits. Both must be written before ltr reads
    // them.
    u64 low = (limit & 0xffff) | ((base & 0xffffff) << 16) | (u64{0x89} << 40) |
              ((limit >> 16 & 0xf) << 48) | ((base >> 24 & 0xff) << 56);
    early_gdt[KERNEL_TSS / 8] = low;
    early_gdt[KERNEL_TSS / 8 + 1] = base >> 32;
    cpu::ltr(KERNEL_TSS);
}

[[noreturn]] void report_exception(const trap_frame *f)
{
    // The table has 32 names, so the bound keeps a higher vector from indexing past its end.
    const char *name = f->vector < 32 ? exception_names[f->vector] : "unexpected interrupt";
    pr_emerg("exception %lu (%s), error code 0x%lx, RIP 0x%016lx, CR2 0x%016lx\n", f->vector, name,
             f->error_code, f->rip, cpu::read_cr2());
    pr_emerg("RAX %016lx RBX %016lx RCX %016lx RDX %016lx\n", f->rax, f->rbx, f->rcx, f->rdx);
    pr_emerg("RSI %016lx RDI %016lx RBP %016lx RSP %016lx\n", f->rsi, f->rdi, f->rbp, f->rsp);
    pr_emerg("R8  %016lx R9  %016lx R10 %016lx R11 %016lx\n", f->r8, f->r9, f->r10, f->r11);
    pr_emerg("R12 %016lx R13 %016lx R14 %016lx R15 %016lx\n", f->r12, f->r13, f->r14, f->r15);
    pr_emerg("CS %04lx SS %04lx RFLAGS %08lx CR3 %016lx task %s\n", f->cs, f->ss, f->rflags,
             cpu::read_cr3(), current_task() ? current_task()->name : "-");
    panic("fatal exception");
}
} // namespace

void idt_init()
{
    for (int v = 0; v < 256; v++)
        set_gate(v, trap_vector_table[v], 0);
    // These follow the loop because set_gate stores stack 0 in every gate and would undo them.
    idt[8].ist = 1;
    idt[2].ist = 2;
    // The TSS is loaded before the table goes live, so a double fault or NMI taken through the new
    // gates finds its stack.
    install_tss();
    cpu::table_pointer p{sizeof(idt) - 1, reinterpret_cast<u64>(idt)};
    cpu::lidt(p);
}

extern "C" void trap_dispatch(trap_frame *f)
{
    if (f->vector >= IRQ_VECTOR_BASE && f->vector < IRQ_VECTOR_BASE + NR_IRQS) {
        irq_dispatch(static_cast<unsigned>(f->vector - IRQ_VECTOR_BASE), f);
        // Bit 0x200 of the saved flags tells whether the interrupted code had interrupts enabled.
        preempt_on_irq_exit(f->rflags & 0x200);
        return;
    }
    // An NMI is logged and execution resumes; any other vector outside the controller range ends
    // in a panic.
    if (f->vector == 2) {
        pr_warn("NMI received, RIP 0x%016lx\n", f->rip);
        return;
    }
    report_exception(f);
}
