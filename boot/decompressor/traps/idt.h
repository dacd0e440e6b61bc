// The boot interrupt table, its gates, and the register frame the exception stubs build.
#pragma once
#include <kavon/ktl/types.h>

#include <stddef.h>

extern "C" {

// x86-64 interrupt/trap gate (Intel SDM vol. 3, 6.14.1).
struct KAVON_PACKED gate_struct {
    u16 offset_low;
    u16 segment;
    u16 bits; // ist 0-2, zero 3-7, type 8-11 (plus bit 12 zero), dpl 13-14, p 15
    u16 offset_middle;
    u32 offset_high;
    u32 reserved;
};
static_assert(sizeof(gate_struct) == 16);
static_assert(offsetof(gate_struct, segment) == 2);
static_assert(offsetof(gate_struct, bits) == 4);
static_assert(offsetof(gate_struct, offset_middle) == 6);
static_assert(offsetof(gate_struct, offset_high) == 8);
static_assert(offsetof(gate_struct, reserved) == 12);

// The operand of LIDT.
struct KAVON_PACKED desc_ptr {
    u16 size;
    u64 address;
};
static_assert(sizeof(desc_ptr) == 10);
static_assert(offsetof(desc_ptr, address) == 2);

// The frame every boot exception stub builds on the interrupted stack, lowest address first.
// The last five are the processor's interrupt frame; handlers may change any of them.
struct KAVON_PACKED pt_regs {
    u64 r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di;
    u64 orig_ax; // the error code
    u64 ip;
    u64 cs; // u16 selector in an 8-byte slot
    u64 flags;
    u64 sp;
    u64 ss; // u16 selector in an 8-byte slot
};
static_assert(sizeof(pt_regs) == 168);
static_assert(offsetof(pt_regs, r15) == 0);
static_assert(offsetof(pt_regs, bx) == 40);
static_assert(offsetof(pt_regs, r8) == 72);
static_assert(offsetof(pt_regs, ax) == 80);
static_assert(offsetof(pt_regs, si) == 104);
static_assert(offsetof(pt_regs, di) == 112);
static_assert(offsetof(pt_regs, orig_ax) == 120);
static_assert(offsetof(pt_regs, ip) == 128);
static_assert(offsetof(pt_regs, cs) == 136);
static_assert(offsetof(pt_regs, flags) == 144);
static_assert(offsetof(pt_regs, sp) == 152);
static_assert(offsetof(pt_regs, ss) == 160);

inline constexpr unsigned boot_idt_entries = 32;

extern gate_struct boot_interrupt_table[boot_idt_entries];
extern desc_ptr boot_interrupt_table_descriptor;
extern u32 early_nmi_tally;

void load_early_idt();
void load_full_idt();
void retire_boot_exceptions();

void handle_boot_page_fault(struct pt_regs *regs, u64 error_code);
void count_spurious_nmi(struct pt_regs *regs, u64 error_code);
[[noreturn]] void report_page_fault(const char *message, u64 error_code, u64 address, u64 ip);

// Entry stubs (exception_stubs.S); only their addresses are used here.
void page_fault_entry_stub();
void nmi_entry_stub();
void vc_early_entry_stub();
void vc_entry_stub();
}

inline constexpr u16 boot_code64_selector = 0x10;
inline constexpr u16 trap_gate_bits = 0x8f00; // present, dpl 0, 64-bit trap gate, ist 0

// The gate for a handler at the given address.
gate_struct make_trap_gate(u64 handler);
