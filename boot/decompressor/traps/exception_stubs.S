/* Entry stubs of the boot interrupt table. Each builds a pt_regs frame on the interrupted stack
 * (the error code slot comes from the processor, or a zero pushed here), calls its handler as
 * handler(regs, error_code), restores what the frame then holds and returns from the interrupt.
 * The processor leaves RSP 16-byte aligned before its frame; the fifteen pushes below leave it 8
 * off, so the stack is aligned again before the call. */

#define PT_REGS_ORIG_AX 120

	.code64
	.text

.macro BOOT_EXCEPTION_STUB name, handler, pushes_error_code
	.globl \name
	.type \name, @function
\name:
	.if \pushes_error_code == 0
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	movq	PT_REGS_ORIG_AX(%rsp), %rsi
	/* RBP is callee-saved: it holds the frame across the call. */
	movq	%rsp, %rbp
	andq	$-16, %rsp
	cld
	call	\handler
	movq	%rbp, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp
	iretq
	.size \name, . - \name
.endm

BOOT_EXCEPTION_STUB page_fault_entry_stub, handle_boot_page_fault, 1
BOOT_EXCEPTION_STUB nmi_entry_stub, count_spurious_nmi, 0
BOOT_EXCEPTION_STUB vc_early_entry_stub, do_vc_no_ghcb, 1
BOOT_EXCEPTION_STUB vc_entry_stub, handle_vc_exception, 1

	.section .note.GNU-stack, "", @progbits
