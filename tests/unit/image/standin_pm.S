/* Stand-in for the protected-mode part's own code (heads, decompressor, EFI stub), with every
 * entry the image builder looks for at a place of its own; kernel_info's room comes from the
 * image's own boot_image_records_boot64. */
    .section .head.text, "ax"
    .globl entry_32bit, entry_64bit
entry_32bit:
    cli
    hlt
    .org 0x200
    .section .head.text.64, "ax"
entry_64bit:
    cli
    hlt

    .text
    .globl firmware32_handover_entry, efi_handover64_entry, efi_pe_image_entry, firmware32_pe_entry
firmware32_handover_entry:
    hlt
    .org firmware32_handover_entry + 0x200
efi_handover64_entry:
    hlt
efi_pe_image_entry:
    mov $0x8000000000000003, %rax
    ret
firmware32_pe_entry:
    ret
    .globl relocated_head
relocated_head:
    hlt

    .section .rodata
    .balign 4
    .globl image_init_size
image_init_size:
    .long 0

    .data
boot_gdt_stand_in:
    .quad 0, 0x00cf9a000000ffff, 0x00af9a000000ffff

    .bss
some_variable:
    .zero 0x100
    .section .note.GNU-stack, "", @progbits
