/* The EFI entries' assembly parts: the PE entry, the handover entries (the 64-bit one 0x200 after
 * the 32-bit one, as the setup header's handover_offset tells loaders), and the jump into the
 * kernel core. Every path into C++ aligns the stack to 16 bytes first: firmware and loaders do not
 * all keep it aligned. Everything is addressed relative to the code, so the image runs wherever it
 * was loaded. */

/* 32-bit firmware's layouts: EFI_SYSTEM_TABLE.ConOut, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.OutputString,
 * and EFI_UNSUPPORTED with the error bit in bit 31. */
#define EFI_SYSTAB32_CON_OUT		0x2c
#define EFI_TEXT_OUT32_OUTPUT_STRING	4
#define EFI32_UNSUPPORTED		0x80000003

	.text
/* UEFI calling convention: RCX image handle, RDX system table. */
	.globl efi_pe_image_entry
	.type efi_pe_image_entry, @function
efi_pe_image_entry:
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	andq	$-16, %rsp
	call	efi_pe_image_main
1:	hlt
	jmp	1b
	.size efi_pe_image_entry, . - efi_pe_image_entry

/* RDI address, RSI boot_params. */
	.globl efi_enter_kernel
	.type efi_enter_kernel, @function
efi_enter_kernel:
	andq	$-16, %rsp
	jmpq	*%rdi
	.size efi_enter_kernel, . - efi_enter_kernel

/* RDI image handle, RSI system table, RDX the loader's boot_params. The boot stack and the
 * zero-initialised variables are cleared first: a loader that is not a PE loader left whatever
 * the file's bytes beyond .data happened to meet. */
	.type efi_handover64_body, @function
efi_handover64_body:
	movq	%rdi, %r8
	movq	%rsi, %r9
	movq	%rdx, %r10
	leaq	boot_stack(%rip), %rdi
	leaq	_bss_clear_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	cld
	rep stosb
	movq	%r8, %rdi
	movq	%r9, %rsi
	movq	%r10, %rdx
	andq	$-16, %rsp
	call	efi_stub_entry
1:	hlt
	jmp	1b
	.size efi_handover64_body, . - efi_handover64_body

/* The handover entries, in a section of their own so that the 0x200 distance holds. */
	.section .text.efi_handover, "ax", @progbits
	.balign 16
	.code32
	.globl firmware32_handover_entry, firmware32_pe_entry
	.type firmware32_handover_entry, @function
	.type firmware32_pe_entry, @function
/* FIXME: 32-bit firmware is served by the mixed-mode entries, not built yet. Until then both
 * 32-bit entries say so on the firmware console and give the firmware or loader back
 * EFI_UNSUPPORTED, so that it can go on to its next boot option instead of hanging silently.
 * The caller's state is left as it was: the same cdecl frame serves both, [esp+4] the image
 * handle and [esp+8] the 32-bit system table (the handover entry's boot_params at [esp+12] is
 * not touched). */
firmware32_handover_entry:
firmware32_pe_entry:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	call	1f
1:	popl	%ebx
	movl	12(%ebp), %eax			/* the system table */
	testl	%eax, %eax
	jz	2f
	movl	EFI_SYSTAB32_CON_OUT(%eax), %esi
	testl	%esi, %esi
	jz	2f
	leal	(firmware32_message - 1b)(%ebx), %eax
	pushl	%eax
	pushl	%esi
	call	*EFI_TEXT_OUT32_OUTPUT_STRING(%esi)
	addl	$8, %esp
2:	movl	$EFI32_UNSUPPORTED, %eax
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size firmware32_handover_entry, . - firmware32_handover_entry
	.size firmware32_pe_entry, . - firmware32_pe_entry

	.balign 2
firmware32_message:
	.string16 "EFI stub: this image does not run on 32-bit firmware (no mixed mode)\r\n"

/* The 64-to-32-bit call thunk: only 32-bit firmware is called through it. */
	.code64
	.globl __efi64_thunk
	.type __efi64_thunk, @function
__efi64_thunk:
	movl	$EFI32_UNSUPPORTED, %eax
	ret
	.size __efi64_thunk, . - __efi64_thunk

/* Where entry_32bit goes on when the firmware is 32-bit: unreachable while the 32-bit entries
 * refuse, since only they would mark the firmware as 32-bit. */
	.code64
	.globl firmware32_startup_continue
	.type firmware32_startup_continue, @function
firmware32_startup_continue:
	cli
1:	hlt
	jmp	1b
	.size firmware32_startup_continue, . - firmware32_startup_continue

	.org 0x200
	.code64
	.globl efi_handover64_entry
	.type efi_handover64_entry, @function
efi_handover64_entry:
	.byte	0xe9
	.long	efi_handover64_body - (. + 4)
	.size efi_handover64_entry, . - efi_handover64_entry

	.section .note.GNU-stack, "", @progbits
