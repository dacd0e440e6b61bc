// The boot interrupt table in its two stages, and its retirement before the kernel core runs.
#include "traps/idt.h"

#include "paging/paging_cpu.h"
#include "coco/sev_hooks.h"

// The table moves with the image and must still hold the first-stage gate 29 when the moved
// copy runs, so it is initialised data (all zero in the file), not zero-initialised memory.
gate_struct boot_interrupt_table[boot_idt_entries] __attribute__((section(".data"))) = {};
desc_ptr boot_interrupt_table_descriptor __attribute__((section(".data"))) = {
    .size = boot_idt_entries * sizeof(gate_struct) - 1,
    .address = 0,
};
u32 early_nmi_tally;

namespace {

constexpr unsigned vector_nmi = 2;
constexpr unsigned vector_page_fault = 14;
constexpr unsigned vector_vc = 29;

u64 address_of(void (*fn)()) { return reinterpret_cast<u64>(fn); }

void set_gate(unsigned vector, const gate_struct &gate)
{
    // Byte-wise, so the compiler does not turn the copy into a library call.
    auto *dst = reinterpret_cast<volatile u8 *>(&boot_interrupt_table[vector]);
    auto *src = reinterpret_cast<const u8 *>(&gate);
    for (unsigned i = 0; i < sizeof(gate_struct); i++)
        dst[i] = src[i];
}

void point_descriptor_at_table()
{
    boot_interrupt_table_descriptor.address = reinterpret_cast<u64>(boot_interrupt_table);
}

} // namespace

gate_struct make_trap_gate(u64 handler)
{
    gate_struct gate{};
    gate.offset_low = static_cast<u16>(handler);
    gate.segment = boot_code64_selector;
    gate.bits = trap_gate_bits;
    gate.offset_middle = static_cast<u16>(handler >> 16);
    gate.offset_high = static_cast<u32>(handler >> 32);
    return gate;
}

void load_early_idt()
{
    point_descriptor_at_table();
    set_gate(vector_vc, make_trap_gate(address_of(vc_early_entry_stub)));
    paging_cpu::load_idt(boot_interrupt_table_descriptor);
}

void load_full_idt()
{
    // The image has moved since the first stage: the table's address is new.
    point_descriptor_at_table();
    set_gate(vector_page_fault, make_trap_gate(address_of(page_fault_entry_stub)));
    set_gate(vector_nmi, make_trap_gate(address_of(nmi_entry_stub)));
    if (sev_status_copy & sev_status_es)
        set_gate(vector_vc, make_trap_gate(address_of(vc_entry_stub)));
    else
        set_gate(vector_vc, gate_struct{});
    paging_cpu::load_idt(boot_interrupt_table_descriptor);
}

void retire_boot_exceptions()
{
    release_boot_ghcb();
    boot_interrupt_table_descriptor.size = 0;
    boot_interrupt_table_descriptor.address = 0;
    paging_cpu::load_idt(boot_interrupt_table_descriptor);
}
