/* The 64-bit entry of the boot image (_head + 0x200) and relocated_head. entry_64bit is entered
 * in 64-bit mode on an identity map covering the image, the block and [output, output +
 * init_size), with RSI = boot_params: by 64-bit boot loaders, and by entry_32bit. It moves the
 * image to the top of the area the kernel core will be unpacked into and continues in the copy.
 *
 * Every call into C++ is made with RSP 16-byte aligned: the boot stack's top is page aligned and
 * nothing stays pushed across a call. */

#include "head/head_layout.h"
#include "head/output_target.inc"

	.code64
	.section .head.text.64, "ax"
	.globl entry_64bit
	.type entry_64bit, @function
entry_64bit:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* RBP := output, RBX := target. */
	leaq	_head(%rip), %rdx
	head_output_target %rsi, %rdx, %rbp, %rbx, %rax, %rcx, %eax, %ecx, (%rip)

	/* The boot stack of the moved image: its memory lies in [output, output + init_size). */
	leaq	boot_stack_top(%rip), %rsp
	subq	%rdx, %rsp
	addq	%rbx, %rsp

	leaq	boot_gdt(%rip), %rax
	movq	%rax, boot_gdt_descriptor + 2(%rip)
	lgdt	boot_gdt_descriptor(%rip)
	pushq	$BOOT_CS64
	leaq	4f(%rip), %rax
	pushq	%rax
	lretq
4:
	movq	%rsi, %r15			/* the block, kept across every call */

	call	load_early_idt
	movq	%r15, %rdi
	call	detect_and_enable_sev

	movq	%cr4, %rax
	andl	$X86_CR4_KEEP_AT_64BIT_ENTRY, %eax
	movq	%rax, %cr4

	movq	%r15, %rdi
	leaq	boot_pgtable_area_end(%rip), %rsi
	leaq	_head(%rip), %rax
	subq	%rax, %rsi
	addq	%rbx, %rsi
	call	switch_paging_levels

	pushq	$0
	popfq

	/* Move the image (code and initialised data) to the target, 8 bytes at a time; an
	 * overlapping move copies from the end when the target lies above. */
	leaq	_head(%rip), %rsi
	leaq	_copy_end(%rip), %rcx
	subq	%rsi, %rcx
	shrq	$3, %rcx
	movq	%rbx, %rdi
	cmpq	%rsi, %rdi
	je	6f
	jb	5f
	leaq	-8(%rsi,%rcx,8), %rsi
	leaq	-8(%rdi,%rcx,8), %rdi
	std
	rep	movsq
	cld
	jmp	6f
5:	rep	movsq
6:
	/* The moved GDT, then on into the moved copy. */
	leaq	_head(%rip), %rdx
	leaq	boot_gdt(%rip), %rax
	subq	%rdx, %rax
	addq	%rbx, %rax
	leaq	boot_gdt_descriptor(%rip), %rcx
	subq	%rdx, %rcx
	addq	%rbx, %rcx
	movq	%rax, 2(%rcx)
	lgdt	(%rcx)
	leaq	relocated_head(%rip), %rax
	subq	%rdx, %rax
	addq	%rbx, %rax
	jmp	*%rax
	.size entry_64bit, . - entry_64bit

	.text
	/* R15 = the block, RBP = output; runs in the moved copy. */
	.type relocated_head, @function
relocated_head:
	/* Clear the zero-initialised memory, the boot stack in use included: nothing on it is
	 * needed any more. */
	leaq	_copy_end(%rip), %rdi
	leaq	_bss_clear_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep	stosq

	call	load_full_idt
	movq	%r15, %rdi
	call	setup_identity_maps
	movq	%r15, %rdi
	movq	%rbp, %rsi
	call	decompressor_main
	movq	%r15, %rsi
	jmp	*%rax
	.size relocated_head, . - relocated_head

	/* The boot GDT. Its null slot doubles as the pseudo-descriptor entry_32bit loads. */
	.data
	.balign 16
	.globl boot_gdt_descriptor
boot_gdt_descriptor:
	.word	boot_gdt_end - boot_gdt - 1
	.quad	0
	.balign 16
	.globl boot_gdt
boot_gdt:
	.word	boot_gdt_end - boot_gdt - 1
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff		/* 0x08: 32-bit code, base 0, 4 GiB */
	.quad	0x00af9a000000ffff		/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x18: data, base 0, 4 GiB */
	.quad	0x0080890000000000		/* 0x20: task-state segment, base 0, limit 0 */
	.quad	0				/* upper half of the 16-byte descriptor */
boot_gdt_end:

	/* The image's own header values, used when a loader's are unusable. The image build gives
	 * the init_size it writes into the header. */
	.section .rodata
	.balign 4
	.globl image_kernel_alignment, image_init_size
image_kernel_alignment:
	.long	0x200000
image_init_size:
#ifdef KAVON_IMAGE_INIT_SIZE
	.long	KAVON_IMAGE_INIT_SIZE
#else
	.long	0
#endif

	.section .note.GNU-stack, "", @progbits
