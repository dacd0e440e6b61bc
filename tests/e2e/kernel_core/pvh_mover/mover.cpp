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

#ifdef MOVER_VIRT_DELTA
// Applies the relocation lists (length-prefixed at MOVER_RELOCS_AT) to the placed image for a
// virtual base MOVER_VIRT_DELTA above the link address, walking them as the boot path does: from
// the last word down, 32-bit additions, then 32-bit subtractions, then 64-bit additions, each
// list ending at a zero word.
namespace {
constexpr u64 TEXT_VIRTUAL = 0xffffffff81000000;

bool relocate()
{
    const u8 *base = reinterpret_cast<const u8 *>(u64{MOVER_RELOCS_AT});
    u32 len;
    memcpy(&len, base, 4);
    const u8 *list = base + 4;
    u8 *image = reinterpret_cast<u8 *>(u64{MOVER_KERNEL_PHYS});
    if (len < 12 || len % 4)
        return false;
    s64 pos = len - 4;
    for (int kind = 0; kind < 3; kind++) { // 0: add32, 1: sub32, 2: add64
        for (;; pos -= 4) {
            if (pos < 0)
                return false;
            u32 entry;
            memcpy(&entry, list + pos, 4);
            if (entry == 0)
                break;
            u8 *site = image + (static_cast<u64>(static_cast<s64>(static_cast<s32>(entry))) - TEXT_VIRTUAL);
            if (kind == 2) {
                u64 v;
                memcpy(&v, site, 8);
                v += MOVER_VIRT_DELTA;
                memcpy(site, &v, 8);
            } else {
                u32 v;
                memcpy(&v, site, 4);
                v = kind == 0 ? v + static_cast<u32>(MOVER_VIRT_DELTA) : v - static_cast<u32>(MOVER_VIRT_DELTA);
                memcpy(site, &v, 4);
            }
        }
        pos -= 4;
    }
    return true;
}
} // namespace
#endif

extern "C" u64 mover_main(u32 start_info)
{
#ifdef MOVER_VIRT_DELTA
    if (!relocate()) {
        say("pvh mover: bad relocation lists\r\n");
        for (;;)
            asm volatile("cli; hlt");
    }
    say("pvh mover: relocation lists applied\r\n");
#endif
    phys_access mem{identity, nullptr};
    pvh_to_boot_params(start_info, mem, mover_boot_params, mover_cmdline, sizeof(mover_cmdline),
                       reinterpret_cast<u64>(mover_cmdline));
    // The sentinel set here must be cleaned by the kernel core's own copy.
    mover_boot_params.sentinel = 0xff;
    mover_boot_params.acpi_rsdp_addr = 0xdeadbeef;
#ifdef MOVER_HIGH_BOOTDATA
    // The block and the command line above 4 GiB (the guest needs more than 4 GiB of RAM).
    auto *high_bp = reinterpret_cast<boot_params *>(u64{MOVER_HIGH_BOOTDATA});
    auto *high_cmdline = reinterpret_cast<char *>(u64{MOVER_HIGH_BOOTDATA} + 0x100000);
    memcpy(high_cmdline, mover_cmdline, sizeof(mover_cmdline));
    mover_boot_params.hdr.cmd_line_ptr = static_cast<u32>(u64{MOVER_HIGH_BOOTDATA} + 0x100000);
    mover_boot_params.ext_cmd_line_ptr = static_cast<u32>((u64{MOVER_HIGH_BOOTDATA} + 0x100000) >> 32);
    mover_boot_params.sentinel = 0; // the clean-up would clear ext_cmd_line_ptr
    memcpy(high_bp, &mover_boot_params, sizeof(boot_params));
    say("pvh mover: boot_params and command line above 4 GiB\r\n");
#endif
    char line[96];
    snprintf(line, sizeof(line), "pvh mover: entering the kernel core at 0x%lx\r\n",
             static_cast<unsigned long>(mover_kernel_entry));
    say(line);
#ifdef MOVER_HIGH_BOOTDATA
    return u64{MOVER_HIGH_BOOTDATA};
#else
    return reinterpret_cast<u64>(&mover_boot_params);
#endif
}

extern "C" void boot_warn(const char *) {}
extern "C" void __stack_chk_fail()
{
    for (;;)
        asm volatile("cli; hlt");
}
