/* Virtual layout constants shared by assembly and C++. */
#pragma once

#define KERNEL_MAP_BASE 0xffffffff80000000
#define KERNEL_LOAD_PHYS 0x1000000
/* Direct map of physical memory; canonical under 4- and 5-level paging alike. */
#define DIRECT_MAP_BASE 0xffff888000000000
/* Initial task stack and the frame left free at its top. */
#define INIT_STACK_SIZE 16384
#define INIT_STACK_TOP_GAP 168
/* Descriptor selectors of early_gdt (and of the runtime table, which keeps them). */
#define KERNEL_CS32 0x08
#define KERNEL_CS 0x10
#define KERNEL_DS 0x18
#define KERNEL_TSS 0x20
#define MSR_GS_BASE 0xc0000101
#define MSR_EFER 0xc0000080
/* Stack-protector canary slot in the per-processor area (-mstack-protector-guard-offset). */
#define PERCPU_CANARY_OFFSET 40
