/* The EFI entries' assembly parts: the PE entry, the handover entries (the 64-bit one 0x200 after
 * the 32-bit one, as the setup header's handover_offset tells loaders), and the jump into the
 * kernel core. The 32-bit firmware's entries and the call thunk are efi_mixed_mode.S. Every path into C++ aligns the stack to 16 bytes first: firmware and loaders do not
 * all keep it aligned. Everything is addressed relative to the code, so the image runs wherever it
 * was loaded. */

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
	.globl firmware32_handover_entry
	.type firmware32_handover_entry, @function
/* The 32-bit handover entry; its body lies with the other mixed-mode code. */
firmware32_handover_entry:
	jmp	firmware32_handover_body
	.size firmware32_handover_entry, . - firmware32_handover_entry

	.org 0x200
	.code64
	.globl efi_handover64_entry
	.type efi_handover64_entry, @function
efi_handover64_entry:
	.byte	0xe9
	.long	efi_handover64_body - (. + 4)
	.size efi_handover64_entry, . - efi_handover64_entry

	.section .note.GNU-stack, "", @progbits
