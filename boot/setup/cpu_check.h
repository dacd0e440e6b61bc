// The setup program's processor record: the feature words of the boot path's flag record plus
// the vendor, level, family and model that the processor check needs.
#pragma once
#include <kavon/ktl/types.h>

constexpr int CPU_FLAG_WORDS = 22;
constexpr int REQUIRED_CPU_LEVEL = 64;

struct cpu_flag_record {
    u32 vendor[3]; // CPUID leaf 0: EBX, EDX, ECX
    int level;     // 3, 4, the CPUID family, or 64 with long mode
    int family;
    int model;
    u32 flags[CPU_FLAG_WORDS];
    u8 loaded;
};

extern "C" {
extern cpu_flag_record setup_cpu_flags;
extern u32 missing_cpu_flags[CPU_FLAG_WORDS];
extern const u32 required_cpu_flags[CPU_FLAG_WORDS];
void load_cpu_flags();
u32 missing_flag_mask();
bool eflags_bit_toggles(u32 mask);
}
