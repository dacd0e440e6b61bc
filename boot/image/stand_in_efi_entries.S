/* FIXME: the EFI boot stub's entries are not linked yet. Until they are, the PE entries, the
 * handover entries and the continuation of entry_32bit on 32-bit firmware stop here, so that the
 * headers point at code and the BIOS roads build. These sit in a library the link reaches last:
 * the real entries, once linked before it, take their place. */

	.text
	.code64
	.globl efi_pe_image_entry
	.type efi_pe_image_entry, @function
efi_pe_image_entry:
	cli
1:	hlt
	jmp	1b
	.size efi_pe_image_entry, . - efi_pe_image_entry

/* Entered in 32-bit mode; cli, hlt and the short jump encode the same in both modes. */
	.globl firmware32_pe_entry
	.type firmware32_pe_entry, @function
firmware32_pe_entry:
	.globl firmware32_startup_continue
	.type firmware32_startup_continue, @function
firmware32_startup_continue:
	cli
1:	hlt
	jmp	1b
	.size firmware32_pe_entry, . - firmware32_pe_entry
	.size firmware32_startup_continue, . - firmware32_startup_continue

/* The handover entries, 0x200 apart as the setup header's handover_offset tells loaders. */
	.section .text.efi_handover, "ax", @progbits
	.balign 16
	.globl firmware32_handover_entry
	.type firmware32_handover_entry, @function
firmware32_handover_entry:
	cli
1:	hlt
	jmp	1b
	.size firmware32_handover_entry, . - firmware32_handover_entry
	.org firmware32_handover_entry + 0x200
	.globl efi_handover64_entry
	.type efi_handover64_entry, @function
efi_handover64_entry:
	cli
1:	hlt
	jmp	1b
	.size efi_handover64_entry, . - efi_handover64_entry

	.section .note.GNU-stack, "", @progbits
