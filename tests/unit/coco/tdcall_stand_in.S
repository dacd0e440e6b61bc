/* Host side of the TDCALL entries' test. tdcall_stand_in plays the TDX module at the TDCALL
 * instruction: it records every register the entry left and loads the module's answers into the
 * registers the module writes: RAX, RCX, RDX and R8-R11 for every leaf, and for TDG.VP.VMCALL
 * (leaf 0) also those the host may write, RBX, RSI, RDI and R12-R15.
 * tdcall_saved_ret_harness calls __tdcall_saved_ret with known values in the callee-saved
 * registers and junk in the others, and records every register after the return.
 *
 * Register records (u64 each, in this order): rax, rbx, rcx, rdx, rsi, rdi, rbp, r8 ... r15. */

#define R_RAX 0
#define R_RBX 8
#define R_RCX 16
#define R_RDX 24
#define R_RSI 32
#define R_RDI 40
#define R_RBP 48
#define R_R8 56
#define R_R9 64
#define R_R10 72
#define R_R11 80
#define R_R12 88
#define R_R13 96
#define R_R14 104
#define R_R15 112

.macro save_all into
	movq	%rax, \into+R_RAX(%rip)
	movq	%rbx, \into+R_RBX(%rip)
	movq	%rcx, \into+R_RCX(%rip)
	movq	%rdx, \into+R_RDX(%rip)
	movq	%rsi, \into+R_RSI(%rip)
	movq	%rdi, \into+R_RDI(%rip)
	movq	%rbp, \into+R_RBP(%rip)
	movq	%r8, \into+R_R8(%rip)
	movq	%r9, \into+R_R9(%rip)
	movq	%r10, \into+R_R10(%rip)
	movq	%r11, \into+R_R11(%rip)
	movq	%r12, \into+R_R12(%rip)
	movq	%r13, \into+R_R13(%rip)
	movq	%r14, \into+R_R14(%rip)
	movq	%r15, \into+R_R15(%rip)
.endm

.macro load_all from
	movq	\from+R_RAX(%rip), %rax
	movq	\from+R_RBX(%rip), %rbx
	movq	\from+R_RCX(%rip), %rcx
	movq	\from+R_RDX(%rip), %rdx
	movq	\from+R_RSI(%rip), %rsi
	movq	\from+R_RDI(%rip), %rdi
	movq	\from+R_R8(%rip), %r8
	movq	\from+R_R9(%rip), %r9
	movq	\from+R_R10(%rip), %r10
	movq	\from+R_R11(%rip), %r11
	movq	\from+R_R12(%rip), %r12
	movq	\from+R_R13(%rip), %r13
	movq	\from+R_R14(%rip), %r14
	movq	\from+R_R15(%rip), %r15
.endm

	.text
	.globl tdcall_stand_in
tdcall_stand_in:
	save_all tdcall_seen
	testq	%rax, %rax
	jnz	1f
	load_all tdcall_answer
	ret
1:	movq	tdcall_answer+R_RAX(%rip), %rax
	movq	tdcall_answer+R_RCX(%rip), %rcx
	movq	tdcall_answer+R_RDX(%rip), %rdx
	movq	tdcall_answer+R_R8(%rip), %r8
	movq	tdcall_answer+R_R9(%rip), %r9
	movq	tdcall_answer+R_R10(%rip), %r10
	movq	tdcall_answer+R_R11(%rip), %r11
	ret

	.globl tdcall_saved_ret_harness
tdcall_saved_ret_harness:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	subq	$8, %rsp
	movq	$0xb0b0b0b0b0b0b0b0, %rbx
	movq	$0xb9b9b9b9b9b9b9b9, %rbp
	movq	$0xc12c12c12c12c12c, %r12
	movq	$0xc13c13c13c13c13c, %r13
	movq	$0xc14c14c14c14c14c, %r14
	movq	$0xc15c15c15c15c15c, %r15
	movq	$-1, %rcx
	movq	$-1, %rdx
	movq	$-1, %r8
	movq	$-1, %r9
	movq	$-1, %r10
	movq	$-1, %r11
	call	__tdcall_saved_ret
	save_all tdcall_after
	addq	$8, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret

	.section .note.GNU-stack, "", @progbits
