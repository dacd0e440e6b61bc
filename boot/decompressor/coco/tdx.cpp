// TDX guest: port I/O through TDG.VP.VMCALL, detection, and memory acceptance with
// TDG.MEM.PAGE.ACCEPT at the largest page size each chunk allows.
#include "coco/tdx.h"

#include "console/console.h"
#include "cpu.h"
#include "port_io.h"

#include <kavon/bootlib/cpu_flags.h>
#include <kavon/bootlib/string.h>

namespace {

constexpr u32 tdx_cpuid_leaf = 0x21;
constexpr char tdx_signature[12] = {'I', 'n', 't', 'e', 'l', 'T', 'D', 'X', ' ', ' ', ' ', ' '};

constexpr u64 size_4k = 0x1000;
constexpr u64 size_2m = 0x200000;
constexpr u64 size_1g = 0x40000000;

constexpr u64 level_size(u64 level)
{
    return level == TDX_PAGE_LEVEL_1G ? size_1g : level == TDX_PAGE_LEVEL_2M ? size_2m : size_4k;
}

// An I/O hypercall; on return args holds what the host answered.
u64 io_hypercall(tdx_module_args &args, u64 size, u64 direction, u16 port, u64 value)
{
    args = {};
    args.r11 = TDVMCALL_EXIT_IO_INSTRUCTION;
    args.r12 = size;
    args.r13 = direction;
    args.r14 = port;
    args.r15 = value;
    return __tdx_hypercall(&args);
}

// The largest page that fits at start with len bytes left; false when not even a whole 4 KiB
// page does.
bool largest_level(u64 start, u64 len, u64 &level)
{
    if (start % size_1g == 0 && len >= size_1g)
        level = TDX_PAGE_LEVEL_1G;
    else if (start % size_2m == 0 && len >= size_2m)
        level = TDX_PAGE_LEVEL_2M;
    else if (start % size_4k == 0 && len >= size_4k)
        level = TDX_PAGE_LEVEL_4K;
    else
        return false;
    return true;
}

} // namespace

bool tdx_signature_present()
{
    u32 eax, ebx, ecx, edx;
    cpuid_query(tdx_cpuid_leaf, 0, &eax, &ebx, &ecx, &edx);
    const u32 sig[3] = {ebx, edx, ecx};
    return memcmp(sig, tdx_signature, sizeof(tdx_signature)) == 0;
}

extern "C" {

u8 tdx_hypercall_failure_reported;

void __tdx_hypercall_failed()
{
    // In a TDX guest the console's own port I/O is made of hypercalls: a failure while the first
    // one is being reported halts at once rather than reporting again until the stack runs out.
    if (tdx_hypercall_failure_reported)
        cpu_halt_forever();
    tdx_hypercall_failure_reported = 1;
    boot_error("TDVMCALL failed. TDX module bug?");
}

u64 __tdx_hypercall(tdx_module_args *args)
{
    args->rcx = TDVMCALL_EXPOSE_REGS_MASK;
    if (__tdcall_saved_ret(TDG_VP_VMCALL, args) != 0)
        __tdx_hypercall_failed();
    return args->r10;
}

void tdx_port_out_byte(u8 value, u16 port)
{
    tdx_module_args args;
    (void)io_hypercall(args, 1, TDVMCALL_IO_OUT, port, value);
}

u8 tdx_port_in_byte(u16 port)
{
    tdx_module_args args;
    if (io_hypercall(args, 1, TDVMCALL_IO_IN, port, 0) != 0)
        return 0xff;
    return static_cast<u8>(args.r11);
}

void tdx_port_out_word(u16 value, u16 port)
{
    tdx_module_args args;
    (void)io_hypercall(args, 2, TDVMCALL_IO_OUT, port, value);
}

void detect_tdx_guest()
{
    if (!tdx_signature_present())
        return;
    port_io_hooks.in_byte = tdx_port_in_byte;
    port_io_hooks.out_byte = tdx_port_out_byte;
    port_io_hooks.out_word = tdx_port_out_word;
}

bool tdx_accept_memory(u64 start, u64 end)
{
    while (start < end) {
        u64 level;
        if (!largest_level(start, end - start, level))
            return false;
        // A size the module refuses is tried again one level down at the same start.
        for (;;) {
            tdx_module_args args = {};
            args.rcx = start | level;
            if (__tdcall(TDG_MEM_PAGE_ACCEPT, &args) == 0)
                break;
            if (level == TDX_PAGE_LEVEL_4K)
                return false;
            --level;
        }
        start += level_size(level);
    }
    return true;
}

} // extern "C"
