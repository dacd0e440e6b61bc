/* The processor's CPUID feature words, loaded once and queried by bit number.
 *
 * Bit n of the record is bit n % 32 of word n / 32. Words filled: 0 leaf 1 EDX (or only the FPU
 * probe's bit 0 when leaf 1 is not read), 1 leaf 0x80000001 EDX, 4 leaf 1 ECX, 6 leaf 0x80000001
 * ECX, 8 only bit 4 (leaf 0x8000001F EBX bit 31), 16 leaf 7 ECX; every other word stays 0. */
#pragma once
#include <kavon/bootlib/linkage.h>
#include <kavon/ktl/types.h>

inline constexpr u32 cpu_flag_word_count = 22;

struct cpu_flag_record {
    u32 words[cpu_flag_word_count];
    u8 loaded; // set once load_cpu_flags has run; never cleared
};

/* Bits the boot path asks about. */
inline constexpr u32 cpu_feature_tsc = 4;            // word 0 bit 4: time-stamp counter
inline constexpr u32 cpu_feature_rdrand = 158;       // word 4 bit 30
inline constexpr u32 cpu_feature_sev_ebx31 = 260;    // word 8 bit 4: leaf 0x8000001F EBX bit 31

BOOTLIB_EXTERN_C_BEGIN

/* The one instance, zero at start (zero-initialised data). */
extern struct cpu_flag_record boot_cpu_flags;

/* Fills boot_cpu_flags on the first call; later calls return at once. */
void load_cpu_flags(void);
/* Loads the flags if needed, then tells whether the bit is set; a bit number beyond the record's
 * 704 bits is never set. */
bool test_cpu_feature_bit(u32 bit);
/* CPUID with EAX = leaf and ECX = subleaf, the four results stored through the pointers. */
void cpuid_query(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
/* Whether any of the EFLAGS bits in mask can be changed; EFLAGS is left as it was. */
bool eflags_bit_toggles(u64 mask);

BOOTLIB_EXTERN_C_END
