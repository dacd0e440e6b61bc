/* FIXME: records of the image layout that the protected-mode part does not carry yet; the image
 * builder fills them. Remove each when its owner provides it. */
	.section .rodata.kernel_info, "a"
	.balign 4
	.globl kernel_info
kernel_info:
	.zero 20

	.section .note.GNU-stack, "", @progbits
