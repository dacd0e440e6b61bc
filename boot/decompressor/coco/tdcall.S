/* TDCALL entries (Intel TDX Module ABI). System V convention: RDI = leaf, RSI = the
 * tdx_module_args block (fields rcx, rdx, r8 ... r15, rbx, rdi, rsi at offsets 0, 8, ... 96).
 * RAX returns the TDCALL status. None of them calls anything, so the stack alignment of the
 * caller is kept. */

#define ARG_RCX 0
#define ARG_RDX 8
#define ARG_R8 16
#define ARG_R9 24
#define ARG_R10 32
#define ARG_R11 40
#define ARG_R12 48
#define ARG_R13 56
#define ARG_R14 64
#define ARG_R15 72
#define ARG_RBX 80
#define ARG_RDI 88
#define ARG_RSI 96

/* The assembler of the build may predate the mnemonic. Host tests, which cannot execute it, have
 * the instruction call a stand-in module that keeps the stack as it was. */
#ifdef KAVON_TDCALL_STAND_IN
#define TDCALL call KAVON_TDCALL_STAND_IN
#else
#define TDCALL .byte 0x66, 0x0f, 0x01, 0xcc
#endif

	.code64
	.text

/* The registers the simple calls pass: rcx, rdx, r8-r11 (all caller-saved). */
.macro load_short_args
	movq	ARG_RCX(%rsi), %rcx
	movq	ARG_RDX(%rsi), %rdx
	movq	ARG_R8(%rsi), %r8
	movq	ARG_R9(%rsi), %r9
	movq	ARG_R10(%rsi), %r10
	movq	ARG_R11(%rsi), %r11
.endm

.macro store_short_args
	movq	%rcx, ARG_RCX(%rsi)
	movq	%rdx, ARG_RDX(%rsi)
	movq	%r8, ARG_R8(%rsi)
	movq	%r9, ARG_R9(%rsi)
	movq	%r10, ARG_R10(%rsi)
	movq	%r11, ARG_R11(%rsi)
.endm

	.globl __tdcall
	.type __tdcall, @function
__tdcall:
	movq	%rdi, %rax
	load_short_args
	TDCALL
	ret
	.size __tdcall, . - __tdcall

	.globl __tdcall_ret
	.type __tdcall_ret, @function
__tdcall_ret:
	pushq	%rsi
	movq	%rdi, %rax
	load_short_args
	TDCALL
	popq	%rsi
	store_short_args
	ret
	.size __tdcall_ret, . - __tdcall_ret

/* All thirteen fields in and out. RBX and R12-R15 belong to the caller and are restored; every
 * register the host may have written is cleared before returning, so no value of the host's
 * lingers where later code could take it for its own. */
	.globl __tdcall_saved_ret
	.type __tdcall_saved_ret, @function
__tdcall_saved_ret:
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rsi
	movq	%rdi, %rax
	load_short_args
	movq	ARG_R12(%rsi), %r12
	movq	ARG_R13(%rsi), %r13
	movq	ARG_R14(%rsi), %r14
	movq	ARG_R15(%rsi), %r15
	movq	ARG_RBX(%rsi), %rbx
	movq	ARG_RDI(%rsi), %rdi
	movq	ARG_RSI(%rsi), %rsi
	TDCALL
	/* The block's address back in RSI; the returned RSI waits on the stack. */
	xchgq	%rsi, (%rsp)
	store_short_args
	movq	%r12, ARG_R12(%rsi)
	movq	%r13, ARG_R13(%rsi)
	movq	%r14, ARG_R14(%rsi)
	movq	%r15, ARG_R15(%rsi)
	movq	%rbx, ARG_RBX(%rsi)
	movq	%rdi, ARG_RDI(%rsi)
	popq	%rdi
	movq	%rdi, ARG_RSI(%rsi)
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%edi, %edi
	/* RBX and R12-R15 get the caller's values back. */
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	ret
	.size __tdcall_saved_ret, . - __tdcall_saved_ret

	.section .note.GNU-stack, "", @progbits
