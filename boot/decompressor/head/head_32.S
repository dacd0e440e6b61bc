/* The 32-bit protected-mode entry of the boot image, at _head: entered by the setup program, by
 * 32-bit boot loaders (ESI = boot_params) and by the 32-bit EFI entries. It builds an identity map
 * of the first 4 GiB in the page-table area of the image's move target, enables long mode and
 * continues in 64-bit mode at entry_64bit (or at the 32-bit EFI path's continuation).
 *
 * Position independent: every address is found from the running address of a label in the same
 * section, so the linked part carries no absolute relocation. Also here: verify_cpu. */

#include "head/head_layout.h"
#include "head/output_target.inc"

	.code32
	.section .head.text, "ax"
	.globl entry_32bit
	.type entry_32bit, @function
entry_32bit:
	cld
	cli
	/* A call pushes its return address into the block's scratch word, just below e820_entries. */
	leal	BP_E820_ENTRIES(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - entry_32bit), %ebp	/* EBP: running _head */

	/* The null slot of boot_gdt doubles as the pseudo-descriptor: base := its running address. */
	leal	(boot_gdt - entry_32bit)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$BOOT_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	(boot_stack_top - entry_32bit)(%ebp), %esp
	pushl	$BOOT_CS32
	leal	(2f - entry_32bit)(%ebp), %eax
	pushl	%eax
	lretl
2:	jmp	entry_32bit_continue

	/* From the far return below into 64-bit mode: the mode switch leaves the upper halves of the
	 * registers undefined, and entry_64bit takes a 64-bit RSI. */
	.org	HEAD_ENTRY64_OFFSET - 16, 0xcc
	.code64
entry_64bit_from_32bit:
	movl	%esi, %esi
	jmp	entry_64bit
	.org	HEAD_ENTRY64_OFFSET, 0xcc
	.size entry_32bit, . - entry_32bit

	.code32
	.section .head.text.32, "ax"
entry_32bit_continue:
	call	load_idt_32bit
	call	verify_cpu
	testl	%eax, %eax
	jnz	.Lhalt

	/* EDI: running address of label 3, the base for references to other sections. */
	call	3f
3:
.Lhere32:
	popl	%edi

	/* EBX := output, EAX := target. */
	head_output_target %esi, %ebp, %ebx, %eax, %eax, %ecx, %eax, %ecx, -.Lhere32(%edi)
	/* EBX: the page-table area at the target, where the move leaves it alone. The 32-bit EFI
	 * path does not move the image (its block asks for none), and an image the firmware put
	 * below 16 MiB would have its target outside its own memory: there the running image's
	 * own area serves. */
	cmpb	$1, (fw_is_64bit - 3b)(%edi)
	je	12f
	movl	%ebp, %eax
12:	leal	(boot_pgtable_area - 3b)(%edi), %ebx
	subl	%ebp, %ebx
	addl	%eax, %ebx

	movl	%cr4, %eax
	orl	$X86_CR4_PAE, %eax
	movl	%eax, %cr4

	/* The encryption bit lands in the upper half of every entry (SEV). */
	call	sev_cbit_position
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	8f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$1, (sev_status_copy - 3b)(%edi)
8:
	pushl	%edi
	movl	%ebx, %edi
	xorl	%eax, %eax
	movl	$(HEAD_IDENT_MAP_BYTES / 4), %ecx
	rep	stosl
	popl	%edi

	/* Top table -> PUD page; PUD -> four PMD pages; 2048 leaves of 2 MiB cover 4 GiB. */
	leal	0x1007(%ebx), %eax
	movl	%eax, 0(%ebx)
	movl	%edx, 4(%ebx)
	leal	0x2007(%ebx), %eax
	xorl	%ecx, %ecx
9:	movl	%eax, 0x1000(%ebx,%ecx,8)
	movl	%edx, 0x1004(%ebx,%ecx,8)
	addl	$0x1000, %eax
	incl	%ecx
	cmpl	$4, %ecx
	jb	9b
	movl	$0x183, %eax
	xorl	%ecx, %ecx
10:	movl	%eax, 0x2000(%ebx,%ecx,8)
	movl	%edx, 0x2004(%ebx,%ecx,8)
	addl	$0x200000, %eax
	incl	%ecx
	cmpl	$2048, %ecx
	jb	10b
	movl	%ebx, %cr3

	long_mode_enable_efer_ldt
	movl	$BOOT_TSS, %eax
	ltr	%ax

	call	check_cbit_32bit

	/* 64-bit firmware or no firmware: entry_64bit; 32-bit EFI: its own continuation. */
	leal	(entry_64bit_from_32bit - entry_32bit)(%ebp), %eax
	cmpb	$1, (fw_is_64bit - 3b)(%edi)
	je	11f
	leal	(firmware32_startup_continue - 3b)(%edi), %eax
11:	pushl	$BOOT_CS64
	pushl	%eax
	movl	$X86_CR0_BOOT, %eax
	movl	%eax, %cr0
	lretl

.Lhalt:
	hlt
	jmp	.Lhalt

/* verify_cpu: EAX 0 when the processor can run the boot path in 64-bit mode, 1 otherwise.
 * Keeps EFLAGS and every register but EAX. */
	.globl verify_cpu
	.type verify_cpu, @function
verify_cpu:
	pushfl
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lverify_fail
	cmpl	$0x68747541, %ebx		/* "AuthenticAMD" */
	jne	.Lverify_intel
	cmpl	$0x69746e65, %edx
	jne	.Lverify_intel
	cmpl	$0x444d4163, %ecx
	je	.Lverify_features
.Lverify_intel:
	cmpl	$0x756e6547, %ebx		/* "GenuineIntel" */
	jne	.Lverify_features
	cmpl	$0x49656e69, %edx
	jne	.Lverify_features
	cmpl	$0x6c65746e, %ecx
	jne	.Lverify_features
	/* Family 6 model 0xd onwards and later families may have execute-disable switched off
	 * in MSR 0x1a0 bit 34: switch it back on. */
	movl	$1, %eax
	cpuid
	movl	%eax, %ebx
	andl	$0x0ff00f00, %ebx
	shrl	$8, %ebx			/* family */
	cmpl	$6, %ebx
	ja	.Lverify_xd
	jb	.Lverify_features
	andl	$0x000f00f0, %eax
	shrl	$4, %eax			/* model */
	cmpl	$0xd, %eax
	jb	.Lverify_features
.Lverify_xd:
	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx			/* bit 34 */
	jnc	.Lverify_features
	wrmsr
.Lverify_features:
	movl	$1, %eax
	cpuid
	andl	$0x07008161, %edx
	cmpl	$0x07008161, %edx
	jne	.Lverify_fail
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lverify_fail
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lverify_fail
	movl	$1, %eax
	cpuid
	andl	$0x06000000, %edx
	cmpl	$0x06000000, %edx
	jne	.Lverify_fail
	xorl	%eax, %eax
	jmp	.Lverify_done
.Lverify_fail:
	movl	$1, %eax
.Lverify_done:
	popl	%edx
	popl	%ecx
	popl	%ebx
	popfl
	ret
	.size verify_cpu, . - verify_cpu

	.section .note.GNU-stack, "", @progbits
