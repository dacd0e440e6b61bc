/* The 32-bit head's SEV pieces: the C-bit position, the 32-bit interrupt table with its one
 * gate (29, #VC), the #VC handler that serves CPUID through the GHCB MSR protocol, and the check
 * that the head's identity map puts the C-bit where the processor expects it.
 *
 * Position independent: every address is taken relative to the running code. Each routine keeps
 * every register but EAX (and EDX where it returns a value there). */

#include "sev_32_ops.h"

#define MSR_SEV_STATUS		0xc0010131
#define MSR_GHCB		0xc0010130
#define GHCB_CPUID_REQ		0x004
#define GHCB_CPUID_RESP		0x005
#define GHCB_TERMINATE		0x100	/* reason set 0, reason 0 */
#define EXIT_CPUID		0x72
#define VC_VECTOR		29
#define GATE_SELECTOR		0x00080000	/* selector 0x08 in the upper half of the first word */
#define GATE_INTERRUPT32	0x8e00	/* present, ring 0, 32-bit interrupt gate */

	.code32
	.text

/* sev_cpuid_32: leaf in EAX, sub-leaf 0; results in EAX, EBX, ECX, EDX. */
.macro SEV_CPUID leaf
	movl	$\leaf, %eax
	xorl	%ecx, %ecx
	SEV32_CPUID
.endm

/* u32 sev_cbit_position(void): the C-bit's position, 0 when SEV is not in use. */
	.globl sev_cbit_position
	.type sev_cbit_position, @function
sev_cbit_position:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	SEV_CPUID 0x80000000
	cmpl	$0x8000001f, %eax
	jb	1f
	SEV_CPUID 0x8000001f
	btl	$1, %eax
	jnc	1f
	movl	%ebx, %eax
	andl	$0x3f, %eax
	pushl	%eax
	movl	$MSR_SEV_STATUS, %ecx
	SEV32_RDMSR
	btl	$0, %eax
	popl	%eax
	jc	2f
1:	xorl	%eax, %eax
2:	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
	.size sev_cbit_position, . - sev_cbit_position

/* void write_idt_gate_32bit(handler, vector, table), cdecl. */
	.globl write_idt_gate_32bit
	.type write_idt_gate_32bit, @function
write_idt_gate_32bit:
	pushl	%ecx
	pushl	%edx
	movl	20(%esp), %ecx			/* table */
	movl	16(%esp), %edx			/* vector */
	leal	(%ecx,%edx,8), %ecx
	movl	12(%esp), %eax			/* handler */
	movl	%eax, %edx
	andl	$0x0000ffff, %eax
	orl	$GATE_SELECTOR, %eax
	movl	%eax, (%ecx)
	andl	$0xffff0000, %edx
	orl	$GATE_INTERRUPT32, %edx
	movl	%edx, 4(%ecx)
	popl	%edx
	popl	%ecx
	ret
	.size write_idt_gate_32bit, . - write_idt_gate_32bit

/* void load_idt_32bit(void): gate 29 for vc_handler_32bit, the table's running address into the
 * descriptor, LIDT. */
	.globl load_idt_32bit
	.type load_idt_32bit, @function
load_idt_32bit:
	pushl	%ecx
	pushl	%edx
	call	1f
1:	popl	%edx
	leal	(idt_32bit - 1b)(%edx), %eax
	pushl	%eax
	pushl	$VC_VECTOR
	leal	(vc_handler_32bit - 1b)(%edx), %ecx
	pushl	%ecx
	call	write_idt_gate_32bit
	addl	$12, %esp
	leal	(idt_32bit - 1b)(%edx), %eax
	movl	%eax, (idt_32bit_descriptor + 2 - 1b)(%edx)
	leal	(idt_32bit_descriptor - 1b)(%edx), %eax
	SEV32_LIDT((%eax))
	popl	%edx
	popl	%ecx
	ret
	.size load_idt_32bit, . - load_idt_32bit

/* cpuid_via_ghcb_msr_32bit(index, leaf), cdecl: EAX 0 and the register's value in EDX, or EAX
 * -1. The index bits of the response are not compared. */
	.globl cpuid_via_ghcb_msr_32bit
	.type cpuid_via_ghcb_msr_32bit, @function
cpuid_via_ghcb_msr_32bit:
	pushl	%ecx
	movl	8(%esp), %eax
	shll	$30, %eax
	orl	$GHCB_CPUID_REQ, %eax
	movl	12(%esp), %edx
	movl	$MSR_GHCB, %ecx
	SEV32_WRMSR
	SEV32_VMGEXIT
	movl	$MSR_GHCB, %ecx
	SEV32_RDMSR
	andl	$0x3fffffff, %eax
	cmpl	$GHCB_CPUID_RESP, %eax
	jne	1f
	xorl	%eax, %eax
	popl	%ecx
	ret
1:	movl	$-1, %eax
	popl	%ecx
	ret
	.size cpuid_via_ghcb_msr_32bit, . - cpuid_via_ghcb_msr_32bit

/* vc_handler_32bit: entered through gate 29 with the exit code as error code. Serves CPUID only
 * (the leaf in EAX; the sub-leaf is ignored, the MSR protocol has none). */
	.globl vc_handler_32bit
	.type vc_handler_32bit, @function
vc_handler_32bit:
	pushl	%eax				/* 12(%esp) */
	pushl	%ebx				/*  8(%esp) */
	pushl	%ecx				/*  4(%esp) */
	pushl	%edx				/*  0(%esp) */
	cmpl	$EXIT_CPUID, 16(%esp)
	jne	.Lvc32_terminate
	movl	12(%esp), %ebx			/* the leaf, kept across the calls */

.macro VC32_FETCH index, slot
	pushl	%ebx
	pushl	$\index
	call	cpuid_via_ghcb_msr_32bit
	addl	$8, %esp
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, \slot(%esp)
.endm
	VC32_FETCH 0, 12
	VC32_FETCH 1, 8
	VC32_FETCH 2, 4
	VC32_FETCH 3, 0

	/* An implausible answer about SEV itself means the hypervisor lies: stop. */
	cmpl	$0x80000000, %ebx
	jne	1f
	cmpl	$0x8000001f, 12(%esp)
	jb	.Lvc32_terminate
1:	cmpl	$0x8000001f, %ebx
	jne	2f
	btl	$1, 12(%esp)
	jnc	.Lvc32_terminate
2:	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp			/* the error code */
	addl	$2, (%esp)			/* past CPUID */
	iret

.Lvc32_terminate:
	movl	$MSR_GHCB, %ecx
	movl	$GHCB_TERMINATE, %eax
	xorl	%edx, %edx
	SEV32_WRMSR
	SEV32_VMGEXIT
	SEV32_HLT
	jmp	.Lvc32_terminate
	.size vc_handler_32bit, . - vc_handler_32bit

/* void check_cbit_32bit(void): with SEV in use, a random value written with paging off must
 * read back the same through the head's identity map; a C-bit in the wrong place reads
 * ciphertext. Returns, or halts forever. */
	.globl check_cbit_32bit
	.type check_cbit_32bit, @function
check_cbit_32bit:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	call	1f
1:	popl	%edx
	cmpl	$0, (sev_status_copy - 1b)(%edx)
	je	4f
	leal	(cbit_check_value - 1b)(%edx), %edx
2:	rdrand	%eax
	jnc	2b
3:	rdrand	%ebx
	jnc	3b
	movl	%eax, (%edx)
	movl	%ebx, 4(%edx)
	movl	%cr0, %ecx
	pushl	%ecx
	movl	$0x80000001, %ecx		/* paging and protection; long mode is enabled */
	movl	%ecx, %cr0
	cmpl	%eax, (%edx)
	jne	5f
	cmpl	%ebx, 4(%edx)
	jne	5f
	popl	%ecx
	movl	%ecx, %cr0
4:	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
5:	hlt
	jmp	5b
	.size check_cbit_32bit, . - check_cbit_32bit

	.data
	.balign 8
	.globl idt_32bit, idt_32bit_descriptor
idt_32bit:
	.fill	32, 8, 0
idt_32bit_descriptor:
	.word	0x00ff
	.long	0

	.section .note.GNU-stack, "", @progbits
