/* Test loader: QEMU starts it through its PVH note; it enters long mode on an identity map of
 * the first 4 GiB, turns the start-of-day record into a boot_params (mover.cpp) and jumps to the
 * kernel core's entry at MOVER_KERNEL_PHYS (not its link address), where QEMU's loader device
 * put the image as the boot paths place it. */
    .section .note.Xen, "a", @note
    .balign 4
    .long 4, 4, 0x12
    .asciz "Xen"
    .long mover_start
    .balign 4

    .text
    .code32
    .globl mover_start
mover_start:
    cli
    movl $stack_top, %esp
    movl %ebx, %edi
    lgdt gdt_descr
    movl $0x18, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl $pdpt + 3, pml4
    /* identity map of the first 5 GiB, 2 MiB pages */
    xorl %ecx, %ecx
1:  movl %ecx, %eax
    shll $12, %eax
    addl $pd + 3, %eax
    movl %eax, pdpt(, %ecx, 8)
    incl %ecx
    cmpl $5, %ecx
    jb 1b
    xorl %ecx, %ecx
2:  movl %ecx, %eax
    shll $21, %eax
    orl $0x83, %eax
    movl %eax, pd(, %ecx, 8)
    movl %ecx, %eax
    shrl $11, %eax
    movl %eax, pd + 4(, %ecx, 8)
    incl %ecx
    cmpl $2560, %ecx
    jb 2b
    movl %cr4, %eax
    orl $0x20, %eax
#ifdef MOVER_LA57
    /* 5-level paging: the kernel core must notice it and use its own 5-level top table */
    orl $0x1000, %eax
    movl $pml4 + 3, pml5
#endif
    movl %eax, %cr4
#ifdef MOVER_LA57
    movl $pml5, %eax
#else
    movl $pml4, %eax
#endif
    movl %eax, %cr3
    movl $0xc0000080, %ecx
    rdmsr
    orl $0x100, %eax
    wrmsr
    /* CR0 as the boot path hands it over: PG, AM, WP, NE, ET, MP, PE */
    movl $0x80050033, %eax
    movl %eax, %cr0
    ljmp $0x10, $3f

    .code64
3:  movl %edi, %edi
    /* the stack protector of the library code reads %gs:40 */
    movl $gs_area, %eax
    xorl %edx, %edx
    movl $0xc0000101, %ecx
    wrmsr
    call mover_main
    movq %rax, %rsi
    movq mover_kernel_entry, %rcx
    jmp *%rcx

    .data
    .balign 16
gdt:
    .quad 0
    .quad 0x00cf9a000000ffff
    .quad 0x00af9a000000ffff
    .quad 0x00cf92000000ffff
gdt_descr:
    .word 4 * 8 - 1
    .long gdt

    .bss
    .balign 4096
pml5: .skip 4096
pml4: .skip 4096
pdpt: .skip 4096
pd:   .skip 5 * 4096
gs_area: .skip 4096
stack: .skip 16384
stack_top:
