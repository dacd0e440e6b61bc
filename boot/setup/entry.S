# Entry from a legacy loader: far jump to the setup segment + 0x20, offset 0, with DS at the setup
# segment. Nothing may use an absolute code address before CS is made equal to DS.
    .code16
    .section ".entrytext", "ax"
    .globl setup_entry
setup_entry:
    movw    %ds, %ax
    movw    %ax, %es
    cld

    # Stack: keep the loader's when it gave us our own segment; otherwise 1 KiB above the heap.
    movw    %ss, %dx
    cmpw    %ax, %dx
    movw    %sp, %dx
    je      2f
    movw    $setup_end, %dx
    testb   $0x80, loadflags_byte
    jz      1f
    movw    heap_end_ptr_word, %dx
1:  addw    $SETUP_STACK_SIZE, %dx
    jnc     2f
    xorw    %dx, %dx
2:  andw    $~3, %dx
    jnz     3f
    movw    $0xfffc, %dx
3:  movw    %ax, %ss
    movzwl  %dx, %esp
    sti

    # CS = DS, so that code and data offsets agree from here on.
    pushw   %ds
    pushw   $4f
    lretw
4:
    cmpl    $0x5a5aaa55, setup_tail_marker
    jne     no_setup_signature

    # Clear the zero-initialised data in 4-byte units.
    movw    $setup_bss_start, %di
    movw    $setup_end + 3, %cx
    subw    %di, %cx
    shrw    $2, %cx
    xorl    %eax, %eax
    rep stosl

    calll   setup_main

no_setup_signature:
    # Only this sector is known to be loaded: print from here, through the BIOS alone.
    movw    $setup_signature_message, %si
5:  lodsb
    orb     %al, %al
    jz      setup_entry_halt
    movb    $0x0e, %ah
    movw    $0x0007, %bx
    movw    $1, %cx
    int     $0x10
    cmpb    $0x0a, %al
    jne     5b
    movw    $0x0e0d, %ax
    int     $0x10
    jmp     5b

setup_entry_halt:
    hlt
    jmp     setup_entry_halt

    .type   setup_signature_message, @object
setup_signature_message:
    .byte   0x07
    .ascii  "No setup signature found...\n"
    .byte   0
    .size   setup_signature_message, . - setup_signature_message

    .set    loadflags_byte, 0x211
    .set    heap_end_ptr_word, 0x224
    .set    SETUP_STACK_SIZE, 1024

    .section ".tailmarker", "a"
    .globl setup_tail_marker
setup_tail_marker:
    .long   0x5a5aaa55

    .section .note.GNU-stack, "", @progbits
