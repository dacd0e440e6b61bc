/* Stand-in for the 16-bit setup program, shaped as the image builder expects it: the header space,
 * code from 0x26c, the mixed-mode entry table at 0x4000, room for the version text, and the tail
 * marker as its last bytes. */
    .code16
    .section .setup, "ax"
    .zero 0x26c
setup_start:
    cli
1:  hlt
    jmp 1b
    .org 0x4000
    .globl compat_entry_table
compat_entry_table:
    .zero 0x20
    .org 0x4500
    .globl kernel_version_text, kernel_version_text_end
kernel_version_text:
    .zero 0x100
kernel_version_text_end:
    .org 0x4678
    .globl setup_tail_marker
setup_tail_marker:
    .long 0x5a5aaa55
    .section .note.GNU-stack, "", @progbits
