# bios_call(intno, in, out): regparm(3), so intno in AL, in in EDX, out in ECX.
# The register image is the PUSHAL layout followed by GS, FS, ES, DS and EFLAGS: one POPAL, four
# segment pops and a POPFL load it, and the mirror pushes store it.
    .code16
    .text
    .globl bios_call
    .type bios_call, @function
bios_call:
    cmpb    %al, bios_int_operand
    je      1f
    movb    %al, bios_int_operand
    jmp     1f                      # a jump makes the processor fetch the changed byte anew
1:
    pushfl
    pushw   %fs
    pushw   %gs
    pushal

    subw    $44, %sp
    movw    %dx, %si
    movw    %sp, %di
    movw    $11, %cx
    rep movsl

    popal
    popw    %gs
    popw    %fs
    popw    %es
    popw    %ds
    popfl

    .byte   0xcd                    # INT imm8
bios_int_operand:
    .byte   0

    pushfl
    pushw   %ds
    pushw   %es
    pushw   %fs
    pushw   %gs
    pushal

    cld
    movzwl  %sp, %esp
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es

    # The caller's ECX (the out pointer) sits in its PUSHAL frame just above the image.
    movl    44+24(%esp), %edi
    andl    %edi, %edi
    jz      2f
    movw    %sp, %si
    movw    $11, %cx
    rep movsl
2:
    addw    $44, %sp
    popal
    popw    %gs
    popw    %fs
    popfl
    retl
    .size bios_call, . - bios_call

    .section .note.GNU-stack, "", @progbits
