/* 32-bit PVH entry (Xen ELF note 0x12), as QEMU and Xen start an ELF kernel directly: flat 32-bit
 * protected mode, paging off, EBX = physical address of the start-of-day record. The image runs
 * at its link address here. This stub enters long mode on its own small page tables (the first
 * 4 GiB identically, the first 1 GiB at KERNEL_MAP_BASE), lets C++ turn the record into a
 * boot_params, and joins the normal entry with RSI pointing at it. */
#include "arch/layout.h"

#define PHYS(sym) ((sym) - KERNEL_MAP_BASE)

    .section .head.text, "ax"
    .code32
    .globl pvh_start_xen
pvh_start_xen:
    cli
    cld
    movl $PHYS(pvh_stack_top), %esp
    movl %ebx, %edi
    lgdt PHYS(pvh_gdt_descr)
    movl $KERNEL_DS, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    ljmp $KERNEL_CS32, $PHYS(1f)
1:
    /* pml4[0] -> pdpt; pml4[511] -> pdpt_high */
    movl $PHYS(pvh_pdpt) + 3, PHYS(pvh_pml4)
    movl $PHYS(pvh_pdpt_high) + 3, PHYS(pvh_pml4) + 511 * 8
    /* pdpt[0..3] -> pd[0..3]; pdpt_high[510] -> pd[0] */
    xorl %ecx, %ecx
2:  movl %ecx, %eax
    shll $12, %eax
    addl $PHYS(pvh_pd) + 3, %eax
    movl %eax, PHYS(pvh_pdpt)(, %ecx, 8)
    incl %ecx
    cmpl $4, %ecx
    jb 2b
    movl $PHYS(pvh_pd) + 3, PHYS(pvh_pdpt_high) + 510 * 8
    /* pd: 2048 entries of 2 MiB */
    xorl %ecx, %ecx
3:  movl %ecx, %eax
    shll $21, %eax
    orl $0x83, %eax
    movl %eax, PHYS(pvh_pd)(, %ecx, 8)
    movl %ecx, %eax
    shrl $11, %eax
    movl %eax, PHYS(pvh_pd) + 4(, %ecx, 8)
    incl %ecx
    cmpl $2048, %ecx
    jb 3b
    /* long mode */
    movl %cr4, %eax
    orl $0x20, %eax                   /* PAE */
    movl %eax, %cr4
    movl $PHYS(pvh_pml4), %eax
    movl %eax, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    orl $0x100, %eax                  /* LME */
    wrmsr
    /* As the boot path leaves it: PG, AM, WP, NE, ET, MP, PE, with EM and TS clear, so that
     * floating-point errors are reported as exceptions and WAIT honours TS. */
    movl $0x80050033, %eax
    movl %eax, %cr0
    ljmp $KERNEL_CS, $PHYS(4f)

    .code64
4:  movl %edi, %edi
    movq $__per_cpu_load, %rax
    movq %rax, %rdx
    shrq $32, %rdx
    movl $MSR_GS_BASE, %ecx
    wrmsr
    movq $pvh_build_boot_params, %rax
    call *%rax
    movq %rax, %rsi
    leaq kernel_entry_point(%rip), %rax
    jmp *%rax

    .data
    .balign 8
pvh_gdt_descr:
    .word 16 * 8 - 1
    .long PHYS(early_gdt)

    .section .bss..page_aligned, "aw", @nobits
    .balign 4096
pvh_pml4:      .skip 4096
pvh_pdpt:      .skip 4096
pvh_pdpt_high: .skip 4096
pvh_pd:        .skip 4 * 4096
pvh_stack:     .skip 4096
pvh_stack_top:
