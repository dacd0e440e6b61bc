/* Mixed mode: the boot image started by 32-bit UEFI firmware.
 *
 * The 32-bit entries save what the firmware's own calls will need again (its GDT, IDT, code and
 * data selectors and stack pointer), mark the firmware as 32-bit and pass through entry_32bit,
 * which builds the identity map of the first 4 GiB in the running image and enables long mode.
 * Its far return lands in firmware32_startup_continue, which runs the stub in 64-bit mode on the
 * firmware's stack. From then on every firmware call goes through __efi64_thunk, which drops to
 * the firmware's 32-bit protected mode for the call and comes back.
 *
 * Everything is addressed relative to the code: the firmware or loader put the image wherever it
 * liked below 4 GiB. */

#include "head/head_layout.h"

#include <kavon/callee_saved.inc>

/* firmware32_saved_descriptors (efi_boot_args.S). */
#define SAVED_GDT	0
#define SAVED_IDT	10
#define SAVED_CS	20
#define SAVED_DS	22
#define SAVED_ESP	24
/* firmware32_boot_args. */
#define ARGS_HANDLE	0
#define ARGS_SYSTAB	4
#define ARGS_BOOT_PARAMS 8
#define ARGS_FW_IS_64BIT 12

#define EFI32_UNSUPPORTED	0x80000003
#define SCRATCH_BLOCK_SIZE	4096
#define SCRATCH_KERNEL_ALIGNMENT 0x1000

/* The thunk's frame on the caller's stack: eight argument words, where the firmware function
 * finds them (ESP+4 after its return address), then the 64-bit GDT and IDT descriptors and the
 * 64-bit page-table root, all taken again on the way back. */
#define FRAME_WORDS	0
#define FRAME_GDT	32
#define FRAME_IDT	48
#define FRAME_CR3	60
#define FRAME_SIZE	64

	.code32
	.text
/* The PE entry of 32-bit firmware (named by the image's mixed-mode entry table): cdecl, the
 * image handle at ESP+4, the system table at ESP+8. A processor without long mode gets
 * EFI_UNSUPPORTED back with EBX, EDI and EBP as they were, so the firmware can go on. */
	.globl firmware32_pe_entry
	.type firmware32_pe_entry, @function
firmware32_pe_entry:
	pushl	%ebp
	pushl	%ebx
	pushl	%edi
	call	verify_cpu
	testl	%eax, %eax
	jnz	1f
	movl	16(%esp), %ecx
	movl	20(%esp), %edx
	jmp	firmware32_common_entry
1:	popl	%edi
	popl	%ebx
	popl	%ebp
	movl	$EFI32_UNSUPPORTED, %eax
	ret
	.size firmware32_pe_entry, . - firmware32_pe_entry

/* The 32-bit handover entry's body (firmware32_handover_entry jumps here): cdecl, the image
 * handle at ESP+4, the system table at ESP+8, the loader's boot_params at ESP+12. A loader that
 * is not a PE loader left whatever the file's bytes beyond .data met: the boot stack and the
 * zero-initialised variables are cleared first. */
	.globl firmware32_handover_body
	.type firmware32_handover_body, @function
firmware32_handover_body:
	call	1f
1:	popl	%ebx
	leal	(boot_stack - 1b)(%ebx), %edi
	leal	(_bss_clear_end - 1b)(%ebx), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	cld
	rep	stosl
	addl	$4, %esp			/* the return address: never used */
	popl	%ecx
	popl	%edx
	popl	%esi
	movl	%esi, (firmware32_boot_args + ARGS_BOOT_PARAMS - 1b)(%ebx)
	jmp	firmware32_common_entry
	.size firmware32_handover_body, . - firmware32_handover_body

/* ECX image handle, EDX system table. */
	.type firmware32_common_entry, @function
firmware32_common_entry:
	call	1f
1:	popl	%ebx
	leal	(firmware32_saved_descriptors - 1b)(%ebx), %eax
	sgdtl	SAVED_GDT(%eax)
	sidtl	SAVED_IDT(%eax)
	movw	%cs, SAVED_CS(%eax)
	movw	%ds, SAVED_DS(%eax)
	movl	%esp, SAVED_ESP(%eax)
	leal	(firmware32_boot_args - 1b)(%ebx), %eax
	movl	%ecx, ARGS_HANDLE(%eax)
	movl	%edx, ARGS_SYSTAB(%eax)
	movb	$0, ARGS_FW_IS_64BIT(%eax)

	/* The scratch block entry_32bit takes for boot_params: an alignment of 4 KiB and the
	 * image's own size in memory. With fw_is_64bit 0 entry_32bit builds its tables in the
	 * running image wherever that lies, and nothing is moved. Nothing else of the block is
	 * read; its scratch word becomes entry_32bit's one-word stack. */
	subl	$SCRATCH_BLOCK_SIZE, %esp
	movl	%esp, %esi
	movl	$SCRATCH_KERNEL_ALIGNMENT, BP_KERNEL_ALIGNMENT(%esi)
	leal	(_end - 1b)(%ebx), %eax
	leal	(_head - 1b)(%ebx), %edx
	subl	%edx, %eax
	movl	%eax, BP_INIT_SIZE(%esi)

	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0
	jmp	entry_32bit
	.size firmware32_common_entry, . - firmware32_common_entry

/* Where entry_32bit's far return lands when the firmware is 32-bit: 64-bit mode on entry_32bit's
 * GDT and identity map, interrupts off. The stub runs on the firmware's stack (below 4 GiB, which
 * the thunk needs) from the saved stack pointer, above the scratch block, 16-byte aligned at every
 * call as both 64-bit conventions want. */
	.code64
	.globl firmware32_startup_continue
	.type firmware32_startup_continue, @function
firmware32_startup_continue:
	leaq	firmware32_boot_args(%rip), %rax
	movl	ARGS_HANDLE(%rax), %edi
	movl	ARGS_SYSTAB(%rax), %esi
	movl	ARGS_BOOT_PARAMS(%rax), %edx
	leaq	firmware32_saved_descriptors(%rip), %rax
	movl	SAVED_ESP(%rax), %esp
	andq	$-16, %rsp
	testl	%edx, %edx
	jz	1f
	call	efi_stub_entry
	jmp	2f
	/* The PE route: the UEFI convention, with its 32 bytes of shadow space. */
1:	movq	%rdi, %rcx
	movq	%rsi, %rdx
	subq	$32, %rsp
	call	efi_pe_image_entry
2:	hlt
	jmp	2b
	.size firmware32_startup_continue, . - firmware32_startup_continue

/* u32 __efi64_thunk(function, a1, ..., a8): calls the 32-bit firmware function with the eight
 * words on the stack and returns its EAX.
 *
 * The firmware runs in 32-bit protected mode with paging off, on its own GDT, IDT and segments;
 * it may enable interrupts, which are disabled again before the 64-bit tables come back. Leaving
 * long mode this way leaves R8-R15 and the upper halves of every register undefined, so every
 * register the 64-bit caller keeps is saved whole on the stack here, not only the ones the
 * firmware's convention preserves. The stack, the frame and this code lie below 4 GiB on the
 * 32-bit paths. */
	.globl __efi64_thunk
	.type __efi64_thunk, @function
__efi64_thunk:
	push_callee_saved
	movl	%ds, %eax
	pushq	%rax
	movl	%es, %eax
	pushq	%rax
	movl	%ss, %eax
	pushq	%rax
	movq	%rsp, %rbp
	/* a6..a8: above the nine saved registers and the return address. */
#define STACK_ARG(n) (80 + 8 * ((n) - 6))(%rbp)

	/* The firmware's convention wants the stack 16-byte aligned at the call. */
	andq	$-16, %rsp
	subq	$FRAME_SIZE, %rsp
	movl	%esi, FRAME_WORDS + 0(%rsp)
	movl	%edx, FRAME_WORDS + 4(%rsp)
	movl	%ecx, FRAME_WORDS + 8(%rsp)
	movl	%r8d, FRAME_WORDS + 12(%rsp)
	movl	%r9d, FRAME_WORDS + 16(%rsp)
	movl	STACK_ARG(6), %eax
	movl	%eax, FRAME_WORDS + 20(%rsp)
	movl	STACK_ARG(7), %eax
	movl	%eax, FRAME_WORDS + 24(%rsp)
	movl	STACK_ARG(8), %eax
	movl	%eax, FRAME_WORDS + 28(%rsp)
	sgdt	FRAME_GDT(%rsp)
	sidt	FRAME_IDT(%rsp)
	movq	%cr3, %rax
	movl	%eax, FRAME_CR3(%rsp)
	movl	%edi, %esi			/* the function, kept across the switch */
	movq	%rsp, %rbx			/* the frame: the firmware keeps EBX */

	leaq	firmware32_saved_descriptors(%rip), %rcx
	lidt	SAVED_IDT(%rcx)
	lgdt	SAVED_GDT(%rcx)
	movzwl	SAVED_DS(%rcx), %edx
	movzwl	SAVED_CS(%rcx), %eax
	pushq	%rax
	leaq	efi64_thunk_32bit_part(%rip), %rax
	pushq	%rax
	lretq

	.code32
efi64_thunk_32bit_part:
	movl	%edx, %ds
	movl	%edx, %es
	movl	%edx, %fs
	movl	%edx, %gs
	movl	%edx, %ss
	/* Paging off leaves long mode; then long mode off, as the firmware runs. */
	movl	%cr3, %eax
	movl	%eax, %cr3
	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	btrl	$EFER_LME_BIT, %eax
	wrmsr

	call	*%esi

	movl	%eax, %edi			/* the status, kept by the firmware's convention */
	cli
	lidtl	FRAME_IDT(%ebx)
	lgdtl	FRAME_GDT(%ebx)
	movl	%cr4, %eax
	btsl	$5, %eax			/* PAE */
	movl	%eax, %cr4
	movl	FRAME_CR3(%ebx), %eax
	movl	%eax, %cr3
	long_mode_enable_efer_ldt
	pushl	$BOOT_CS64
	call	1f
1:	popl	%eax
	addl	$(efi64_thunk_back - 1b), %eax
	pushl	%eax
	movl	%cr0, %eax
	btsl	$31, %eax
	movl	%eax, %cr0
	lretl

	.code64
efi64_thunk_back:
	/* The tables once more with their full 64-bit bases. */
	movl	%ebx, %ebx
	lgdt	FRAME_GDT(%rbx)
	lidt	FRAME_IDT(%rbx)
	movl	%ebp, %esp
	popq	%rax
	movl	%eax, %ss
	popq	%rax
	movl	%eax, %es
	popq	%rax
	movl	%eax, %ds
	xorl	%eax, %eax
	movl	%eax, %fs
	movl	%eax, %gs
	pop_callee_saved
	movl	%edi, %eax
	ret
	.size __efi64_thunk, . - __efi64_thunk

	.section .note.GNU-stack, "", @progbits
