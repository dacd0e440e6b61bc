/* The simulated processor under the 32-bit SEV pieces: each privileged instruction of
 * sev_32_ops.h becomes a call here, which hands the registers to the C++ side (sim32_regs) and
 * takes back what the instruction would have written. Every other register is kept. */
	.code32
	.text

.macro HOOK name, handler
	.globl \name
\name:
	movl	%eax, sim32_regs + 0
	movl	%ebx, sim32_regs + 4
	movl	%ecx, sim32_regs + 8
	movl	%edx, sim32_regs + 12
	pushl	%ebp
	movl	%esp, %ebp
	andl	$-16, %esp
	call	\handler
	movl	%ebp, %esp
	popl	%ebp
	movl	sim32_regs + 0, %eax
	movl	sim32_regs + 4, %ebx
	movl	sim32_regs + 8, %ecx
	movl	sim32_regs + 12, %edx
	ret
.endm

HOOK harness_cpuid, sim32_cpuid
HOOK harness_rdmsr, sim32_rdmsr
HOOK harness_wrmsr, sim32_wrmsr
HOOK harness_vmgexit, sim32_vmgexit
HOOK harness_hlt, sim32_hlt
HOOK harness_lidt, sim32_lidt

/* u32 harness_cpuid_msr(index, leaf, u32 *value): cpuid_via_ghcb_msr_32bit with the value it
 * returns in EDX stored through the pointer. */
	.globl harness_cpuid_msr
harness_cpuid_msr:
	pushl	8(%esp)
	pushl	8(%esp)
	call	cpuid_via_ghcb_msr_32bit
	addl	$8, %esp
	movl	12(%esp), %ecx
	movl	%edx, (%ecx)
	ret

/* void harness_raise_vc(u32 exit_code, u32 regs[4]): the processor's #VC entry for a CPUID with
 * EAX = regs[0], ECX = regs[2]: a frame of EFLAGS, CS, EIP (the CPUID's address) and the exit
 * code; the handler's IRET comes back behind the two-byte instruction with the registers it set. */
	.globl harness_raise_vc
harness_raise_vc:
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	%ebp
	movl	24(%esp), %esi			/* regs */
	movl	20(%esp), %edi			/* exit code */
	movl	%esi, sim32_vc_regs
	movl	0(%esi), %eax
	movl	4(%esi), %ebx
	movl	8(%esi), %ecx
	movl	12(%esi), %edx
	pushfl
	xorl	%ebp, %ebp
	movw	%cs, %bp
	pushl	%ebp
	pushl	$1f - 2
	pushl	%edi
	jmp	vc_handler_32bit
1:	movl	sim32_vc_regs, %esi
	movl	%eax, 0(%esi)
	movl	%ebx, 4(%esi)
	movl	%ecx, 8(%esi)
	movl	%edx, 12(%esi)
	popl	%ebp
	popl	%edi
	popl	%esi
	popl	%ebx
	ret

/* u32 harness_kept_registers(u32 (*routine)(void)): calls routine with known values in EBX, ECX,
 * EDX, ESI, EDI and EBP; returns a bit per register that changed (EAX is the result). */
	.globl harness_kept_registers
harness_kept_registers:
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	%ebp
	movl	20(%esp), %eax
	movl	$0x11111111, %ebx
	movl	$0x22222222, %ecx
	movl	$0x33333333, %edx
	movl	$0x44444444, %esi
	movl	$0x55555555, %edi
	movl	$0x66666666, %ebp
	call	*%eax
	xorl	%eax, %eax
	cmpl	$0x11111111, %ebx
	je	1f
	orl	$1, %eax
1:	cmpl	$0x22222222, %ecx
	je	2f
	orl	$2, %eax
2:	cmpl	$0x33333333, %edx
	je	3f
	orl	$4, %eax
3:	cmpl	$0x44444444, %esi
	je	4f
	orl	$8, %eax
4:	cmpl	$0x55555555, %edi
	je	5f
	orl	$16, %eax
5:	cmpl	$0x66666666, %ebp
	je	6f
	orl	$32, %eax
6:	popl	%ebp
	popl	%edi
	popl	%esi
	popl	%ebx
	ret

	.section .note.GNU-stack, "", @progbits
