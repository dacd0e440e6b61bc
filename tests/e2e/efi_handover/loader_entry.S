/* The loader's PE entry and the entries the image builder looks for (unused by the loader: only
 * the firmware's PE entry runs). UEFI calling convention: RCX image handle, RDX system table. */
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
    movq    %rcx, %rdi
    movq    %rdx, %rsi
    pushq   %rbp
    movq    %rsp, %rbp
    andq    $-16, %rsp
    call    handover_loader_main
    movq    %rbp, %rsp
    popq    %rbp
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

/* The image builder wants initialised data on a page of its own. */
    .data
loader_data:
    .quad 0
    .section .note.GNU-stack, "", @progbits
