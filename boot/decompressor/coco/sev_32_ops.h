/* The privileged instructions of the 32-bit SEV pieces. In the image they are the instructions;
 * the 32-bit host harness assembles the same source with calls to its simulated processor,
 * which keep every register the instruction does not write. */
#pragma once

#ifdef KAVON_SEV32_HARNESS
#define SEV32_CPUID call harness_cpuid
#define SEV32_RDMSR call harness_rdmsr
#define SEV32_WRMSR call harness_wrmsr
#define SEV32_VMGEXIT call harness_vmgexit
#define SEV32_HLT call harness_hlt
#define SEV32_LIDT(mem) call harness_lidt
#else
#define SEV32_CPUID cpuid
#define SEV32_RDMSR rdmsr
#define SEV32_WRMSR wrmsr
/* VMGEXIT, in the spelling every assembler takes. */
#define SEV32_VMGEXIT rep; vmmcall
#define SEV32_HLT hlt
#define SEV32_LIDT(mem) lidt mem
#endif
