// The mover's C++ half: the kernel core's own PVH conversion, then a line on COM1 naming where
// the kernel core is entered.
#include "boot/bootdata.h"
#include "boot/pvh.h"
#include "lib/klib.h"
#include <kavon/kernel_core_layout.h>

namespace {
alignas(4096) boot_params mover_boot_params;
char mover_cmdline[COMMAND_LINE_SIZE];

const void *identity(void *, u64 phys, u64 len)
{
    constexpr u64 limit = u64{4} << 30;
    return phys < limit && len <= limit - phys ? reinterpret_cast<const void *>(phys) : nullptr;
}

void outb(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
u8 inb(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void say(const char *s)
{
    for (; *s; s++) {
        for (int i = 0; i < 100000 && !(inb(0x3fd) & 0x20); i++)
            ;
        outb(0x3f8, static_cast<u8>(*s));
    }
}
} // namespace

// Read by mover.S for the jump.
extern "C" u64 mover_kernel_entry;
u64 mover_kernel_entry = MOVER_KERNEL_PHYS + KERNEL_CORE_ENTRY_OFFSET;

extern "C" u64 mover_main(u32 start_info)
{
    phys_access mem{identity, nullptr};
    pvh_to_boot_params(start_info, mem, mover_boot_params, mover_cmdline, sizeof(mover_cmdline),
                       reinterpret_cast<u64>(mover_cmdline));
    // The sentinel set here must be cleaned by the kernel core's own copy.
    mover_boot_params.sentinel = 0xff;
    mover_boot_params.acpi_rsdp_addr = 0xdeadbeef;
    char line[96];
    snprintf(line, sizeof(line), "pvh mover: entering the kernel core at 0x%lx\r\n",
             static_cast<unsigned long>(mover_kernel_entry));
    say(line);
    return reinterpret_cast<u64>(&mover_boot_params);
}

extern "C" void boot_warn(const char *) {}
extern "C" void __stack_chk_fail()
{
    for (;;)
        asm volatile("cli; hlt");
}
