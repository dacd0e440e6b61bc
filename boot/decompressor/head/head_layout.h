/* What the protected-mode head's assembly needs to know: boot_params offsets, the boot GDT's
 * selectors and the processor bits it sets. Included by assembly and C++; in C++ the offsets are
 * checked against the shared records.
 *
 * The head finds every address of its own image at run time, PC-relative, from symbols the image's
 * linker script defines:
 *   _head                  start of the protected-mode part (entry_32bit; entry_64bit 0x200 on)
 *   _copy_end              end of the part the head moves; start of the zero-initialised memory,
 *                          which begins with the 16 KiB boot stack
 *   boot_stack_top         top of the boot stack
 *   _bss_clear_end         end of the zero-initialised memory that relocated_head clears
 *   boot_pgtable_area      page-table area (4 KiB aligned); the head's 4 GiB map takes 6 pages
 *   boot_pgtable_area_end  the paging switch's top-table page, right after the area
 *   _end                   end of the image's memory
 * and from two 32-bit words of the image: image_kernel_alignment and image_init_size (the
 * image's own header values, which the head falls back to when a loader's are unusable). */
#pragma once

#define BP_EFI_LOADER_SIGNATURE 0x1c0
#define BP_SCRATCH 0x1e4
#define BP_E820_ENTRIES 0x1e8
#define BP_KERNEL_ALIGNMENT 0x230
#define BP_INIT_SIZE 0x260

#define BOOT_CS32 0x08
#define BOOT_CS64 0x10
#define BOOT_DS 0x18
#define BOOT_TSS 0x20

#define HEAD_ENTRY64_OFFSET 0x200
#define HEAD_IDENT_MAP_BYTES 0x6000
#define HEAD_DEFAULT_OUTPUT 0x1000000
#define HEAD_MIN_KERNEL_ALIGNMENT 0x1000

#define X86_CR4_PAE 0x20
#define X86_CR4_KEEP_AT_64BIT_ENTRY 0x1060 /* PAE, MCE, LA57 */
#define X86_CR0_BOOT 0x80050033 /* PG, AM, WP, NE, ET, MP, PE */
#define MSR_EFER 0xc0000080
#define EFER_LME_BIT 8

#ifdef __ASSEMBLER__
/* 32-bit code on the way into long mode: EFER.LME on and a null LDT (clobbers EAX, ECX, EDX). */
.macro long_mode_enable_efer_ldt
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
.endm
#endif

#ifdef __cplusplus
#include <kavon/boot_params.h>
static_assert(offsetof(boot_params, efi_info) == BP_EFI_LOADER_SIGNATURE);
static_assert(offsetof(boot_params, scratch) == BP_SCRATCH);
static_assert(offsetof(boot_params, e820_entries) == BP_E820_ENTRIES);
static_assert(offsetof(boot_params, hdr) + offsetof(setup_header, kernel_alignment) == BP_KERNEL_ALIGNMENT);
static_assert(offsetof(boot_params, hdr) + offsetof(setup_header, init_size) == BP_INIT_SIZE);
#endif
