/*
 * Plays the TDX module and the host behind it, so that guest code issuing TDCALLs can run in an
 * ordinary test process. Page acceptance and port I/O arrive through separate entries, and both
 * log into the one global state, which also holds the failures a test has asked for. A malformed
 * request is reported as a test failure and returns all ones. Tests call reset() first, since the
 * logs and settings otherwise carry over, and then read the logs directly or folded into runs.
 */
#include "fake_tdx.h"

#include "decompressor/fakes.h"

#include <gtest/gtest.h>

namespace fake_tdx {

module tdx;

// Assigning a fresh object also restores the default refuse, which accepts everything, along with
// the default noise and empty logs.
void reset() { tdx = module{}; }

// Extends the last run while the next address is exactly where that run ends. Accepts of 0x100000
// and 0x101000 at level 0, then 0x400000 at level 1, fold into {0, 0x100000, 2, true} and {1,
// 0x400000, 1, true}.
std::vector<run> accept_runs()
{
    static constexpr u64 page_size[] = {0x1000, 0x200000, 0x40000000};
    std::vector<run> runs;
    for (const accept_call &c : tdx.accepts) {
        if (!runs.empty()) {
            run &r = runs.back();
            // A refused call is retried at the same address: it never continues a run of refusals.
            if (r.level == c.level && r.accepted && c.accepted &&
                r.first + r.calls * page_size[r.level] == c.address) {
                ++r.calls;
                continue;
            }
        }
        runs.push_back({c.level, c.address, 1, c.accepted});
    }
    return runs;
}

} // namespace fake_tdx

using fake_tdx::tdx;

extern "C" u64 __tdcall(u64 leaf, tdx_module_args *args)
{
    if (leaf != TDG_MEM_PAGE_ACCEPT) {
        ADD_FAILURE() << "fake TDX module: __tdcall of leaf " << leaf;
        return ~u64{0};
    }
    // RCX packs the level into its low three bits beside the page address: 0x400001 means level 1
    // at 0x400000.
    const u64 level = args->rcx & 7;
    const u64 address = args->rcx & ~u64{0xfff};
    constexpr u64 size[] = {0x1000, 0x200000, 0x40000000};
    // The level is tested first so that size is not indexed past its end.
    if (level > TDX_PAGE_LEVEL_1G || address % size[level]) {
        ADD_FAILURE() << "fake TDX module: accept of 0x" << std::hex << address << " at level " << level;
        return ~u64{0};
    }
    // Refused calls are logged too, which lets a test see a retry at a smaller page size.
    const bool accepted = !tdx.refuse(address, level);
    tdx.accepts.push_back({address, level, accepted});
    // A refusal reports an operand error in RAX, as the module does.
    return accepted ? 0 : 0xc000010000000000ull;
}

extern "C" u64 __tdcall_ret(u64, tdx_module_args *)
{
    ADD_FAILURE() << "fake TDX module: __tdcall_ret is not used by the boot path";
    return ~u64{0};
}

extern "C" u64 __tdcall_saved_ret(u64 leaf, tdx_module_args *args)
{
    if (leaf != TDG_VP_VMCALL || args->rcx != TDVMCALL_EXPOSE_REGS_MASK) {
        ADD_FAILURE() << "fake TDX module: saved call of leaf " << leaf << " with rcx 0x" << std::hex << args->rcx;
        return ~u64{0};
    }
    // A failed TDCALL never reaches the host: nothing is logged and the registers stay as they
    // were.
    if (tdx.vmcall_tdcall_status)
        return tdx.vmcall_tdcall_status;
    // The request is copied because the noise below overwrites the registers it came in.
    const tdx_module_args in = *args;
    const bool well_formed = in.r10 == 0 && in.r11 == TDVMCALL_EXIT_IO_INSTRUCTION &&
                             (in.r12 == 1 || in.r12 == 2 || in.r12 == 4) && in.r13 <= 1 && in.r14 <= 0xffff;
    if (!well_formed) {
        ADD_FAILURE() << "fake TDX module: malformed hypercall, r10 " << in.r10 << " r11 " << in.r11
                      << " r12 " << in.r12 << " r13 " << in.r13 << " r14 0x" << std::hex << in.r14;
        return ~u64{0};
    }
    tdx.io.push_back({in.r12, in.r13, in.r14, in.r13 == TDVMCALL_IO_OUT ? in.r15 : 0});
    // The host may write every exposed register.
    for (u64 *r : {&args->rdx, &args->r8, &args->r9, &args->r11, &args->r12, &args->r13, &args->r14,
                   &args->r15, &args->rbx, &args->rdi, &args->rsi})
        *r = tdx.host_noise;
    // Written after the noise. The two statuses are separate: RAX 0 says the module ran the call,
    // while r10 carries the host's own answer.
    args->r10 = tdx.io_status;
    if (tdx.io_status)
        return 0;
    const u16 port = static_cast<u16>(in.r14);
    if (in.r13 == TDVMCALL_IO_IN) {
        // Only the low byte is real data. The noise above it exposes a caller that fails to
        // truncate: a bus byte of 0x20 comes back as 0x5a5a5a5a5a5a5a20 with the default noise.
        args->r11 = (tdx.host_noise & ~u64{0xff}) | fake::bus_in(port);
    } else if (in.r12 == 1) {
        fake::bus_out(static_cast<u8>(in.r15), port);
    }
    // Wider writes are only logged: the decompressor's bus has no device that takes them.
    return 0;
}
