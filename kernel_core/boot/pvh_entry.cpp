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

pvh_start_state start_state; // written once by the stub, before anything reads it
} // namespace

// Returns the physical address of the block for the normal entry. A missing record still gives a
// valid (empty) block, so the kernel gets as far as its console to say so and stop.
extern "C" u64 pvh_build_boot_params(u32 start_info)
{
    phys_access mem{identity_access, nullptr};
    bool ok = pvh_to_boot_params(start_info, mem, pvh_boot_params, pvh_cmdline, sizeof(pvh_cmdline),
                                 link_phys(pvh_cmdline));
    const void *magic = identity_access(nullptr, start_info, sizeof(u32));
    start_state = {true, ok, start_info, magic ? *static_cast<const u32 *>(magic) : 0};
    return link_phys(&pvh_boot_params);
}

const pvh_start_state &pvh_start() { return start_state; }
