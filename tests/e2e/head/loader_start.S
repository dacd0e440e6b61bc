/* The head test loader's entry. QEMU's multiboot loader starts it (a flat binary with the a.out
 * kludge, loaded at 1 MiB) in 32-bit protected mode with the boot image as module 0. With long
 * mode available it maps the first 16 GiB with 2 MiB pages (under a five-level top table when
 * asked by "loader.la57"), enters 64-bit mode and calls loader_main; without, it enters entry_32bit of the image copied to 32 MiB with an empty block,
 * which is all a processor without long mode can be offered. */

#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00010003 /* page-aligned modules, memory map, load addresses below */
#define LOAD_BASE 0x100000
#define NOLM_PLACE 0x2000000
#define NOLM_BLOCK 0x10000

	.section .multiboot, "a"
	.balign 4
mb_header:
	.long	MB_MAGIC
	.long	MB_FLAGS
	.long	-(MB_MAGIC + MB_FLAGS)
	.long	mb_header			/* header_addr */
	.long	LOAD_BASE			/* load_addr */
	.long	loader_load_end			/* load_end_addr */
	.long	loader_bss_end			/* bss_end_addr */
	.long	loader_start32			/* entry_addr */

	.section .text.start, "ax"
	.code32
	.globl loader_start32
loader_start32:
	cli
	cld
	movl	$loader_stack_top, %esp
	movl	%ebx, %ebp			/* multiboot information; CPUID keeps EBP */

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	no_long_mode
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	no_long_mode

	/* PML4 -> PDPT -> 16 page directories of 2 MiB leaves: the first 16 GiB. */
	movl	$loader_pml4, %ebx
	movl	$loader_pdpt, %eax
	orl	$3, %eax
	movl	%eax, (%ebx)
	movl	$loader_pdpt, %ebx
	movl	$loader_pd, %eax
	orl	$3, %eax
	xorl	%ecx, %ecx
1:	movl	%eax, (%ebx,%ecx,8)
	addl	$0x1000, %eax
	incl	%ecx
	cmpl	$16, %ecx
	jb	1b
	movl	$loader_pd, %ebx
	xorl	%ecx, %ecx			/* entry index 0..8191 */
2:	movl	%ecx, %eax
	shll	$21, %eax
	orl	$0x83, %eax
	movl	%eax, (%ebx,%ecx,8)
	movl	%ecx, %eax
	shrl	$11, %eax			/* bits 32-35 of the address */
	movl	%eax, 4(%ebx,%ecx,8)
	incl	%ecx
	cmpl	$8192, %ecx
	jb	2b

	lgdt	loader_gdt_descriptor
	movl	%cr4, %eax
	orl	$0x20, %eax
	movl	%eax, %cr4
	movl	$loader_pml4, %eax
	movl	%eax, %cr3

	/* "loader.la57" on the command line: enter 64-bit mode with five levels when the processor
	 * has them, so that the head has to switch down. */
	testl	$4, (%ebp)
	jz	no_la57
	movl	0x10(%ebp), %esi
5:	cmpb	$0, (%esi)
	je	no_la57
	movl	$la57_word, %edi
	movl	%esi, %edx
6:	movb	(%edi), %al
	testb	%al, %al
	jz	7f
	cmpb	(%edx), %al
	jne	8f
	incl	%edi
	incl	%edx
	jmp	6b
8:	incl	%esi
	jmp	5b
7:	xorl	%eax, %eax
	cpuid
	cmpl	$7, %eax
	jb	no_la57
	movl	$7, %eax
	xorl	%ecx, %ecx
	cpuid
	btl	$16, %ecx
	jnc	no_la57
	movl	$loader_pml4, %eax
	orl	$3, %eax
	movl	%eax, loader_pml5
	movl	$loader_pml5, %eax
	movl	%eax, %cr3
	movl	%cr4, %eax
	orl	$0x1000, %eax
	movl	%eax, %cr4
no_la57:
	movl	$0xc0000080, %ecx
	rdmsr
	btsl	$8, %eax
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax
	movl	%eax, %cr0
	ljmp	$0x10, $long_mode

no_long_mode:
	/* An empty block, the image at 32 MiB, and entry_32bit. */
	movl	$NOLM_BLOCK, %edi
	movl	$1024, %ecx
	xorl	%eax, %eax
	rep	stosl
	movl	0x18(%ebp), %eax		/* mods_addr */
	movl	0(%eax), %esi			/* mod_start */
	movl	4(%eax), %ecx			/* mod_end */
	subl	%esi, %ecx
	movl	$NOLM_PLACE, %edi
	rep	movsb
	movl	$NOLM_BLOCK, %esi
	movl	$NOLM_PLACE, %eax
	jmp	*%eax

	.code64
long_mode:
	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movq	$loader_stack_top, %rsp
	movl	%ebp, %edi
	call	loader_main
3:	hlt
	jmp	3b

/* enter_entry64(entry, block): in 64-bit mode, on the loader's 16 GiB identity map. */
	.globl enter_entry64
enter_entry64:
	movq	%rsi, %rax
	movq	%rdi, %rcx
	movq	%rax, %rsi
	xorl	%eax, %eax
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	jmp	*%rcx

/* enter_entry32(entry, block): back to 32-bit protected mode with paging off, then the entry. */
	.globl enter_entry32
enter_entry32:
	/* EDI: the entry (below 4 GiB), EBX: the block; RDMSR takes EDX. */
	movl	%esi, %ebx
	pushq	$0x08
	leaq	4f(%rip), %rax
	pushq	%rax
	lretq
	.code32
4:	movl	%cr0, %eax
	andl	$0x7fffffff, %eax
	movl	%eax, %cr0
	movl	$0xc0000080, %ecx
	rdmsr
	btrl	$8, %eax
	wrmsr
	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	movl	%ebx, %esi
	xorl	%ebp, %ebp
	jmp	*%edi

	.section .rodata
la57_word:
	.asciz	"loader.la57"
	.balign 16
loader_gdt:
	.quad	0
	.quad	0x00cf9a000000ffff		/* 0x08: 32-bit code */
	.quad	0x00af9a000000ffff		/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x18: data */
loader_gdt_end:
loader_gdt_descriptor:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt

	.section .bss
	.balign 4096
loader_pml5:	.skip 4096
loader_pml4:	.skip 4096
loader_pdpt:	.skip 4096
loader_pd:	.skip 16 * 4096
loader_stack:	.skip 16384
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
