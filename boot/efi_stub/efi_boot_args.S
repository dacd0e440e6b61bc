/* What the EFI entries record about the firmware that started the image. Initialised data, so the
 * image carries fw_is_64bit = 1 and the 32-bit entries clear it before the first firmware call. */
	.section .data, "aw"
	.balign 8
	.globl firmware32_saved_descriptors
	.type firmware32_saved_descriptors, @object
/* GDT descriptor (u16 limit, base in the low half of an 8-byte field), IDT descriptor (the same),
 * CS, DS (u16 each), ESP (u32). */
firmware32_saved_descriptors:
	.fill 10, 1, 0
	.fill 10, 1, 0
	.word 0
	.word 0
	.long 0
	.size firmware32_saved_descriptors, . - firmware32_saved_descriptors

	.balign 4
	.globl firmware32_boot_args
	.type firmware32_boot_args, @object
/* u32 image handle, u32 system table, u32 boot_params (0 unless the 32-bit handover entry ran),
 * then fw_is_64bit. */
firmware32_boot_args:
	.long 0
	.long 0
	.long 0
	.globl fw_is_64bit
	.type fw_is_64bit, @object
fw_is_64bit:
	.byte 1
	.size fw_is_64bit, 1
	.size firmware32_boot_args, . - firmware32_boot_args

	.section .note.GNU-stack, "", @progbits
