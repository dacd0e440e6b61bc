// Fakes of the seams under the head's page-table, exception and paging-switch code. Every fake
// fails the running test on an access nobody primed.
#pragma once
#include <kavon/ktl/types.h>

#include <csetjmp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "head/fake_phys_mem.h"
#include "head/image_layout.h"
#include "paging/paging_cpu.h"
#include "traps/idt.h"

namespace fake {

struct cpu {
    u64 cr2 = 0, cr3 = 0, cr4 = 0;
    std::vector<u64> cr3_writes;
    std::vector<u64> flushed_lines;
    unsigned fences = 0;
    bool idt_loaded = false;
    desc_ptr idt{};
    std::function<void(u64 code, u64 top)> trampoline;
};

struct env {
    std::string console;
    std::string fatal; // message of the boot_error that ended the run, if any
    std::jmp_buf *on_fatal = nullptr;
    u64 cmdline_address = 0;
    std::map<std::string, int> option_bool; // boot_cmdline_find_option_bool answers
    std::function<void()> on_cmdline_lookup;
    image_layout layout{};
    // SEV hooks
    std::vector<std::string> sev_calls;
    std::function<void(const std::string &)> on_sev_call; // runs as each call is recorded
    u64 ghcb_page = ~0ull;
    u64 sev_status = 0;
};

extern cpu processor;
extern env boot;

// Resets the three fakes and the paging globals to the image's start values.
void reset();

} // namespace fake

// Runs body; returns the boot_error message it ended with, or "" when it returned.
#define FAKE_EXPECT_FATAL(body)                                                                    \
    [&]() -> std::string {                                                                         \
        std::jmp_buf jb;                                                                           \
        fake::boot.fatal.clear();                                                                  \
        fake::boot.on_fatal = &jb;                                                                 \
        if (setjmp(jb) == 0) {                                                                     \
            body;                                                                                  \
        }                                                                                          \
        fake::boot.on_fatal = nullptr;                                                             \
        return fake::boot.fatal;                                                                   \
    }()
