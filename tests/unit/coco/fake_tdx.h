// A fake TDX module behind the TDCALL entries for host tests. Page acceptance is logged call by
// call and refused where the test says; TDG.VP.VMCALL takes only well-formed I/O requests (the
// exposed-register mask, exit reason 30, a size of 1, 2 or 4 bytes, a direction of 0 or 1) and
// carries them to the decompressor's fake port bus. Anything else fails the test.
#pragma once
#include "coco/tdx.h"

#include <functional>
#include <vector>

namespace fake_tdx {

struct accept_call {
    u64 address;
    u64 level;
    bool accepted;
    bool operator==(const accept_call &) const = default;
};

struct io_call {
    u64 size;
    u64 direction;
    u64 port;
    u64 value;
    bool operator==(const io_call &) const = default;
};

struct module {
    // True: TDG.MEM.PAGE.ACCEPT of this page and level fails.
    std::function<bool(u64 address, u64 level)> refuse = [](u64, u64) { return false; };
    // TDCALL status of every TDG.VP.VMCALL (0: the module ran it).
    u64 vmcall_tdcall_status = 0;
    // Hypercall status the host answers (r10); not 0: a refused request.
    u64 io_status = 0;
    // Left in every register the host may write, to show which values come back.
    u64 host_noise = 0x5a5a5a5a5a5a5a5aull;

    std::vector<accept_call> accepts;
    std::vector<io_call> io;
};

extern module tdx;
void reset();

// The page-accept log folded into runs of consecutive calls at one level with one outcome:
// {level, first address, calls, accepted}.
struct run {
    u64 level;
    u64 first;
    u64 calls;
    bool accepted;
    bool operator==(const run &) const = default;
};
std::vector<run> accept_runs();

} // namespace fake_tdx
