# set_pe_and_far_jump(target, boot_params): regparm(3), target in EAX, boot_params in EDX.
# EAX stays the target through the switch; the landing code jumps to it.
    .code16
    .section ".text.pmjump", "ax"
    .globl set_pe_and_far_jump
    .type set_pe_and_far_jump, @function
set_pe_and_far_jump:
    movl    %edx, %esi

    xorl    %ebx, %ebx
    movw    %cs, %bx
    shll    $4, %ebx
    addl    %ebx, landing_offset     # make the far jump's offset linear
    jmp     1f                       # fetch the changed instruction anew
1:
    movw    $0x18, %cx
    movw    $0x20, %di

    movl    %cr0, %edx
    orb     $1, %dl
    movl    %edx, %cr0

    .byte   0x66, 0xea               # far jump, 32-bit offset
landing_offset:
    .long   protected_mode_landing
    .word   0x10
    .size set_pe_and_far_jump, . - set_pe_and_far_jump

    .code32
    .section ".text.landing", "ax"
    .globl protected_mode_landing
    .type protected_mode_landing, @function
protected_mode_landing:
    movl    %ecx, %ds
    movl    %ecx, %es
    movl    %ecx, %fs
    movl    %ecx, %gs
    movl    %ecx, %ss
    addl    %ebx, %esp
    ltr     %di
    xorl    %ecx, %ecx
    xorl    %edx, %edx
    xorl    %ebx, %ebx
    xorl    %ebp, %ebp
    xorl    %edi, %edi
    lldt    %cx
    jmpl    *%eax
    .size protected_mode_landing, . - protected_mode_landing

    .section .note.GNU-stack, "", @progbits
