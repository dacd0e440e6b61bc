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

	.section .note.GNU-stack, "", @progbits
