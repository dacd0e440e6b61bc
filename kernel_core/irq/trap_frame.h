// Register frame built by the entry stubs (arch/entry.S), lowest address first.
#pragma once
#include <kavon/ktl/types.h>

struct trap_frame {
    u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
    u64 vector;
    u64 error_code;
    u64 rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(trap_frame) == 22 * 8);
static_assert(__builtin_offsetof(trap_frame, vector) == 15 * 8);
static_assert(__builtin_offsetof(trap_frame, rip) == 17 * 8);
