/* Entry stubs of the boot interrupt table. Each builds a pt_regs frame on the interrupted stack
 * (the error code slot comes from the processor, or a zero pushed here), calls its handler as
 * handler(regs, error_code), restores what the frame then holds and returns from the interrupt.
 * The processor leaves RSP 16-byte aligned before its frame; the fifteen pushes below leave it 8
 * off, so the stack is aligned again before the call. */

#include <kavon/trap_entry.inc>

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
	/* RBP is callee-saved: it holds the frame across the call. */
	trap_entry_call \handler, %rbp, PT_REGS_ORIG_AX
	addq	$8, %rsp
	iretq
	.size \name, . - \name
.endm

BOOT_EXCEPTION_STUB page_fault_entry_stub, handle_boot_page_fault, 1
BOOT_EXCEPTION_STUB nmi_entry_stub, count_spurious_nmi, 0
BOOT_EXCEPTION_STUB vc_early_entry_stub, do_vc_no_ghcb, 1
BOOT_EXCEPTION_STUB vc_entry_stub, handle_vc_exception, 1

	.section .note.GNU-stack, "", @progbits
