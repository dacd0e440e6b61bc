/* paging_mode_trampoline(new_top_table): toggles CR4.LA57, which the processor lets change only
 * with paging off. Runs from a copy below 4 GiB, identity-mapped, called in 64-bit mode with the
 * new top-level table (below 4 GiB) in RDI; returns in 64-bit mode on that table with the other
 * paging level, callee-saved registers and RSP intact.
 *
 * The 32-bit window touches neither data nor stack: the 64-bit head runs with null data and stack
 * selectors, which compatibility mode cannot use, and with paging off there is no exception
 * handling. Nor does the code write to itself, so a copy may be read-only. The upper half of the
 * stack pointer, which the stay in 32-bit mode does not promise to keep, waits in the low half of
 * RBX, which it does keep.
 *
 * Selectors: 0x08 flat 32-bit code, 0x10 64-bit code, of the GDT in force. The far jump back holds
 * the 64-bit part's offset from the code's start; each copier adds the copy's address to it. */

#include <kavon/callee_saved.inc>

	.section .rodata.paging_mode_trampoline, "a"
	.balign 16
	.globl paging_mode_trampoline
	.type paging_mode_trampoline, @object
paging_mode_trampoline:
	.code64
	push_callee_saved
	movq	%rsp, %rbx
	shrq	$32, %rbx
	leaq	compat_part(%rip), %rax
	pushq	$0x08
	pushq	%rax
	lretq

	.code32
compat_part:
	movl	%cr0, %eax
	btrl	$31, %eax		/* paging off: long mode becomes inactive */
	movl	%eax, %cr0
	movl	%edi, %cr3
	movl	$0xc0000080, %ecx	/* EFER */
	rdmsr
	btsl	$8, %eax		/* long-mode enable */
	jc	1f
	wrmsr
1:	movl	%cr4, %eax
	btcl	$12, %eax		/* LA57 */
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$31, %eax		/* paging on: long mode active again */
	movl	%eax, %cr0
	.byte	0xea			/* ljmp ptr16:32 */
jump_target:
	.long	long_part - paging_mode_trampoline
	.word	0x10

	.code64
long_part:
	shlq	$32, %rbx
	movl	%esp, %esp
	orq	%rbx, %rsp
	pop_callee_saved
	ret

	.globl trampoline_jump_offset
	.type trampoline_jump_offset, @object
trampoline_jump_offset:
	.word	jump_target - paging_mode_trampoline
	.org	paging_mode_trampoline + 160, 0
	.size paging_mode_trampoline, 160

	.section .note.GNU-stack, "", @progbits
