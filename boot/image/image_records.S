/* Room in the protected-mode part for the record the image builder writes: kernel_info (16
 * bytes and the four zero bytes after it), among the read-only data. */
    .section .rodata.kernel_info, "a"
    .balign 4
    .globl kernel_info
kernel_info:
    .zero 20
    .section .note.GNU-stack, "", @progbits
