/* Where the probe image's decompressor_main sends the head: the kernel core's place. RSI holds
 * the block; the probe reports the stack pointer it was entered with, then runs aligned. */
	.text
	.globl probe_entry
probe_entry:
	movq	%rsi, %rdi
	movq	%rsp, %rsi
	andq	$-16, %rsp
	call	probe_main
1:	hlt
	jmp	1b

/* entry_32bit's continuation on the 32-bit EFI path, entered by a far return into 64-bit mode:
 * the upper half of RSP is undefined after the mode switch. */
	.globl firmware32_startup_continue
firmware32_startup_continue:
	movl	%esp, %esp
	andq	$-16, %rsp
	call	probe_fw32_main
2:	hlt
	jmp	2b

	.section .note.GNU-stack, "", @progbits
