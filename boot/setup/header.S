# The boot-protocol setup header's place at offset 0x1f1, and the room for the version text that
# kernel_version points to. The image builder writes the whole header (and the MS-DOS and PE
# headers before it) and the version text; the setup program leaves them zero.
    .section ".header", "a"
    .globl setup_header_area
setup_header_area:
    .fill   123, 1, 0

    .section ".rodata.version", "a"
    .globl kernel_version_text, kernel_version_text_end
kernel_version_text:
    .fill   128, 1, 0
kernel_version_text_end:

    .section .note.GNU-stack, "", @progbits
