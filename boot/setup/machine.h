// The setup program's narrow seams to the machine. The 16-bit build implements them with a few
// instructions each (machine16.cpp); the host tests replace them with a fake machine.
#pragma once
#include <kavon/ktl/types.h>

// Port I/O through a replaceable record; the setup installs the plain instructions first thing.
struct port_io_hooks {
    u8 (*in_byte)(u16 port);
    void (*out_byte)(u8 value, u16 port);
    void (*out_word)(u16 value, u16 port);
};
extern "C" port_io_hooks setup_port_io;

extern "C" {
u8 port_in_byte(u16 port);
void port_out_byte(u8 value, u16 port);
void port_out_word(u16 value, u16 port);

// Memory outside the setup segment, through FS (which stays loaded with seg afterwards).
u8 far_read8(u16 seg, u16 off);
u16 far_read16(u16 seg, u16 off);
void far_write16(u16 seg, u16 off, u16 value);
u32 far_read32(u16 seg, u16 off);
void far_write32(u16 seg, u16 off, u32 value);
// The same through GS.
u32 far_read32_gs(u16 seg, u16 off);

// Segment registers and the stack pointer as they are now.
u16 cpu_read_ds();
u16 cpu_read_fs();
u16 cpu_read_gs();
u32 cpu_read_sp();

// Offsets within the setup segment and the objects at them.
u32 setup_offset_of(const void *p);
void *setup_pointer(u32 offset);
// End of the zero-initialised data: where the heap begins.
u32 setup_end_offset();

// Processor operations.
u32 cpu_read_eflags();
void cpu_write_eflags(u32 value);
void cpu_cpuid(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
u64 cpu_rdmsr(u32 msr);
void cpu_wrmsr(u32 msr, u64 value);
u32 cpu_read_cr0();
void cpu_write_cr0(u32 value);
// FNINIT, then FNSTSW and FNSTCW into the two words (which the caller presets).
void cpu_fpu_probe(u16 *status, u16 *control);
void cpu_pause();
void cpu_cli();
void cpu_halt();

// Calls the loader's real-mode hook (offset in the low half, segment in the high half).
void call_realmode_hook(u32 far_pointer);
// LIDT and LGDT from six-byte register images.
void load_idt(const void *image);
void load_gdt(const void *image);
// Sets CR0.PE and jumps to the 32-bit landing code; never returns.
[[noreturn]] void set_pe_and_far_jump(u32 target, u32 boot_params_linear);
}
