// Intel TDX guest support of the decompressor: the TDCALL entries (tdcall.S, the processor side of
// the seam; host tests bring a fake TDX module), the hypercall port I/O that replaces the console's
// port operations in a TDX guest, and the acceptance of private memory.
#pragma once
#include <kavon/ktl/types.h>

// Argument and result block of a TDCALL; each field goes to (and comes back from) the register of
// its name. Callers build it on the stack, cleared first.
struct KAVON_PACKED tdx_module_args {
    u64 rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdx_module_args) == 104);
static_assert(offsetof(tdx_module_args, rdx) == 8);
static_assert(offsetof(tdx_module_args, r8) == 16);
static_assert(offsetof(tdx_module_args, r11) == 40);
static_assert(offsetof(tdx_module_args, r15) == 72);
static_assert(offsetof(tdx_module_args, rbx) == 80);
static_assert(offsetof(tdx_module_args, rdi) == 88);
static_assert(offsetof(tdx_module_args, rsi) == 96);

// TDX module interface (Intel TDX Module ABI; Guest-Hypervisor Communication Interface).
inline constexpr u64 TDG_VP_VMCALL = 0;
inline constexpr u64 TDG_MEM_PAGE_ACCEPT = 6;
// Registers a TDG.VP.VMCALL exposes to the host: RDX, RBX, RSI, RDI, R8-R15.
inline constexpr u64 TDVMCALL_EXPOSE_REGS_MASK = 0xffcc;
// TDG.VP.VMCALL<Instruction.IO>.
inline constexpr u64 TDVMCALL_EXIT_IO_INSTRUCTION = 30;
inline constexpr u64 TDVMCALL_IO_IN = 0;
inline constexpr u64 TDVMCALL_IO_OUT = 1;
// Page-accept levels, in the low bits of RCX.
inline constexpr u64 TDX_PAGE_LEVEL_4K = 0;
inline constexpr u64 TDX_PAGE_LEVEL_2M = 1;
inline constexpr u64 TDX_PAGE_LEVEL_1G = 2;

extern "C" {
// Loads rcx, rdx, r8-r11 from args, TDCALL leaf; returns RAX, stores nothing back.
u64 __tdcall(u64 leaf, tdx_module_args *args);
// As __tdcall, then stores rcx, rdx, r8-r11 back.
u64 __tdcall_ret(u64 leaf, tdx_module_args *args);
// Loads all thirteen fields, stores all back, and leaves none of the host's values in registers.
u64 __tdcall_saved_ret(u64 leaf, tdx_module_args *args);

// A TDG.VP.VMCALL with args; returns the hypercall status (r10). A TDCALL that fails itself stops
// the boot.
u64 __tdx_hypercall(tdx_module_args *args);
[[noreturn]] void __tdx_hypercall_failed();
// Set once a failed hypercall is being reported (zero-initialised data).
extern u8 tdx_hypercall_failure_reported;

void tdx_port_out_byte(u8 value, u16 port);
// 0xff when the host refuses the read, like a port nobody answers.
u8 tdx_port_in_byte(u16 port);
void tdx_port_out_word(u16 value, u16 port);

// Installs the hypercall port operations when running in a TDX guest; changes nothing elsewhere.
void detect_tdx_guest();
// True when all of [start, end) was accepted; pages accepted before a failure stay accepted.
bool tdx_accept_memory(u64 start, u64 end);
}

// Whether CPUID leaf 0x21 says "IntelTDX    " (EBX, EDX, ECX in that order).
bool tdx_signature_present();
