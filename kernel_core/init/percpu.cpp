// The fixed head of the per-processor area: the compiler's stack protector reads its canary at
// %gs:40 (-mstack-protector-guard-offset=40).
#include "arch/cpu.h"
#include "arch/layout.h"

struct fixed_percpu_data {
    u8 reserved[PERCPU_CANARY_OFFSET];
    u64 stack_canary;
};
static_assert(__builtin_offsetof(fixed_percpu_data, stack_canary) == PERCPU_CANARY_OFFSET);

extern "C" {
__attribute__((section(".data..percpu..first"), used)) fixed_percpu_data fixed_percpu_data;
DEFINE_PER_CPU(unsigned long, this_cpu_off);
}
