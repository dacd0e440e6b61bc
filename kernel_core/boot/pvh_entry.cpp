// Called by the 32-bit PVH stub (arch/pvh.S) in long mode on its own page tables, with the image
// at its link address and the first 4 GiB identity-mapped.
#include "arch/layout.h"
#include "boot/bootdata.h"
#include "boot/pvh.h"

namespace {
alignas(4096) boot_params pvh_boot_params;
// A full COMMAND_LINE_SIZE buffer: the normal entry copies that many bytes from the address.
char pvh_cmdline[COMMAND_LINE_SIZE];

const void *identity_access(void *, u64 phys, u64 len)
{
    constexpr u64 limit = u64{4} << 30;
    if (phys >= limit || len > limit - phys)
        return nullptr;
    return reinterpret_cast<const void *>(phys);
}

u64 link_phys(const void *v) { return reinterpret_cast<u64>(v) - KERNEL_MAP_BASE; }
} // namespace

// Returns the physical address of the block for the normal entry. A missing record still gives a
// valid (empty) block: the kernel then runs on its built-in command line and finds no memory map.
extern "C" u64 pvh_build_boot_params(u32 start_info)
{
    phys_access mem{identity_access, nullptr};
    pvh_to_boot_params(start_info, mem, pvh_boot_params, pvh_cmdline, sizeof(pvh_cmdline),
                       link_phys(pvh_cmdline));
    return link_phys(&pvh_boot_params);
}
