/* Kernel core entry. The boot path jumps here at the physical address, in long mode, on page
 * tables that map the image, boot_params and the command line identically; RSI holds the physical
 * address of boot_params. Until the jump to the virtual continuation everything is addressed
 * relative to where the code runs, so the entry works at any 2 MiB-aligned load address. */
#include "arch/layout.h"

#define PTE_PRESENT 0x1
#define PTE_WRITE 0x2
#define PTE_LARGE 0x80
#define TABLE_FLAGS (PTE_PRESENT | PTE_WRITE)
#define LARGE_FLAGS (PTE_PRESENT | PTE_WRITE | PTE_LARGE)
#define CR4_LA57_BIT 12
#define CR0_WP_BIT 16
#define CR0_MP 0x2
#define CR0_EM 0x4
#define CR0_TS 0x8
#define CR0_NE 0x20
#define EFER_NXE_BIT 11

    .section .head.text, "ax"
    .code64
    .globl kernel_entry_point
kernel_entry_point:
    /* An interrupt before the kernel's own handlers would meet an empty gate and end in a triple
     * fault, so none is taken whatever state the boot path left. */
    cli
    /* 1: boot_params survives in r15 (callee-saved in everything called below). */
    movq %rsi, %r15
    /* 2: own stack. */
    leaq init_thread_stack + INIT_STACK_SIZE - INIT_STACK_TOP_GAP(%rip), %rsp
    /* 3: GS base = where the per-processor template was loaded (so %gs:40 is the canary). */
    leaq __per_cpu_load(%rip), %rax
    movq %rax, %rdx
    shrq $32, %rdx
    movl $MSR_GS_BASE, %ecx
    wrmsr
    /* 4: descriptor tables. */
    call startup_64_setup_gdt_idt
    /* 5: CS = our code selector. */
    leaq 1f(%rip), %rax
    pushq $KERNEL_CS
    pushq %rax
    lretq
1:
    /* 6: memory encryption. */
    movq %r15, %rdi
    call sme_enable
    /* 7: processor check; the result is not needed here. */
    call verify_cpu
    /* 8: own page tables; rax = encryption mask. Page permissions first: the module area's
     * read-only and not-executable pages rely on them. */
    call enable_page_protection
    leaq _text(%rip), %rdi
    movq %r15, %rsi
    call __startup_64
    leaq early_pml4(%rip), %rcx
    movq %cr4, %rdx
    btq $CR4_LA57_BIT, %rdx
    jnc 2f
    leaq early_pml5(%rip), %rcx
2:  addq %rax, %rcx
    movq %rcx, %cr3
    /* 9: on to the virtual addresses. */
    movq initial_code(%rip), %rax
    jmp *%rax

/* Loads early_gdt (limit 0x7f) and the data selectors, then early_idt. Physical addresses. */
startup_64_setup_gdt_idt:
    leaq early_gdt(%rip), %rax
    movq %rax, early_gdt_descr + 2(%rip)
    lgdt early_gdt_descr(%rip)
    movl $KERNEL_DS, %eax
    movl %eax, %ds
    movl %eax, %ss
    movl %eax, %es
    jmp startup_64_load_idt

/* early_idt: 32 empty gates but vector 29 (#VC), limit 0x1ff. */
    .globl startup_64_load_idt
startup_64_load_idt:
    leaq early_idt(%rip), %rdi
    leaq vc_no_ghcb(%rip), %rax
    leaq 29 * 16(%rdi), %rdx
    movw %ax, 0(%rdx)
    movw $KERNEL_CS, 2(%rdx)
    movw $0x8e00, 4(%rdx)
    shrq $16, %rax
    movw %ax, 6(%rdx)
    shrq $16, %rax
    movl %eax, 8(%rdx)
    movl $0, 12(%rdx)
    movq %rdi, early_idt_descr + 2(%rip)
    lidt early_idt_descr(%rip)
    ret

/* Early #VC handler: this kernel has no GHCB protocol yet, so a #VC before the runtime handlers is
 * fatal. It halts rather than return into a faulting instruction forever. */
vc_no_ghcb:
    cli
3:  hlt
    jmp 3b

/* sme_enable(boot_params): rax = the encryption mask. Only an SEV guest (SEV status MSR bit 0)
 * gets one: its memory is already encrypted by the platform. Host memory encryption would need
 * the image encrypted in place, which this kernel does not do, so the mask stays 0 there. */
    .globl sme_enable
sme_enable:
    pushq %rbx
    xorl %r8d, %r8d
    movl $0x80000000, %eax
    cpuid
    cmpl $0x8000001f, %eax
    jb 4f
    movl $0x8000001f, %eax
    cpuid
    testl $2, %eax
    jz 4f
    movl %ebx, %r9d
    andl $0x3f, %r9d
    movl $0xc0010131, %ecx
    rdmsr
    testl $1, %eax
    jz 4f
    movl %r9d, %ecx
    movl $1, %r8d
    shlq %cl, %r8
4:  movq %r8, sme_me_mask(%rip)
    movq %r8, %rax
    popq %rbx
    ret

/* verify_cpu: eax = 0 when the processor has what the kernel needs, 1 otherwise. Vendor
 * fix-up: Intel parts can hide the no-execute bit behind IA32_MISC_ENABLE bit 34. */
    .globl verify_cpu
verify_cpu:
    pushq %rbx
    xorl %eax, %eax
    cpuid
    cmpl $0x756e6547, %ebx /* "Genu" */
    jne 5f
    cmpl $0x49656e69, %edx /* "ineI" */
    jne 5f
    cmpl $0x6c65746e, %ecx /* "ntel" */
    jne 5f
    movl $0x1a0, %ecx
    rdmsr
    btl $2, %edx
    jnc 5f
    btrl $2, %edx
    wrmsr
5:  movl $1, %eax
    cpuid
    /* FPU, TSC, MSR, PAE, CX8, PGE, CMOV, FXSR, SSE, SSE2 */
    andl $0x0700a171, %edx
    cmpl $0x0700a171, %edx
    jne 6f
    movl $0x80000001, %eax
    cpuid
    btl $29, %edx
    jnc 6f
    xorl %eax, %eax
    popq %rbx
    ret
6:  movl $1, %eax
    popq %rbx
    ret

/* enable_page_protection: CR0.WP, so that read-only pages refuse the kernel's own writes too;
 * CR0.NE and MP with EM and TS clear, as the boot path sets them, whatever a 64-bit loader that
 * entered directly left there (floating-point errors as exceptions, not the legacy interrupt);
 * and EFER.NXE when the processor has the no-execute bit (CPUID 0x80000001 EDX bit 20;
 * verify_cpu has already lifted Intel's XD-disable). Without NXE bit 63 of a page-table entry
 * is reserved, so the page-permission code reads EFER before it sets the bit. */
    .globl enable_page_protection
enable_page_protection:
    pushq %rbx
    movq %cr0, %rax
    btsq $CR0_WP_BIT, %rax
    orq $CR0_NE | CR0_MP, %rax
    andq $~(CR0_EM | CR0_TS), %rax
    movq %rax, %cr0
    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb 13f
    movl $0x80000001, %eax
    cpuid
    btl $20, %edx
    jnc 13f
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_NXE_BIT, %eax
    wrmsr
13: popq %rbx
    ret

/* __startup_64(physical image start, boot_params): builds the early page tables for where the
 * image really is and returns the encryption mask. Maps: the first 4 GiB identically and at
 * DIRECT_MAP_BASE, the image identically when it lies above 4 GiB, and the image's virtual range
 * (the relocated address of _text onwards) onto its physical pages; all with 2 MiB pages. */
    .globl __startup_64
__startup_64:
    pushq %rbx
    pushq %r12
    pushq %r13
    movq %rdi, %r12                 /* r12 = physical _text */
    movq %rdi, kernel_phys_base(%rip)
    movq sme_me_mask(%rip), %r13    /* r13 = encryption mask */
    /* clear the tables (they may hold a previous run's entries) */
    leaq early_pgt_start(%rip), %rdi
    leaq early_pgt_end(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq
    /* pml4[0] and pml4[273] -> pdpt_low; pml4[511] -> pdpt_high */
    leaq early_pdpt_low(%rip), %rax
    orq $TABLE_FLAGS, %rax
    orq %r13, %rax
    movq %rax, early_pml4(%rip)
    movq %rax, early_pml4 + 273 * 8(%rip)
    leaq early_pdpt_high(%rip), %rax
    orq $TABLE_FLAGS, %rax
    orq %r13, %rax
    movq %rax, early_pml4 + 511 * 8(%rip)
    /* pml5[0] and pml5[511] -> pml4 (used only under 5-level paging) */
    leaq early_pml4(%rip), %rax
    orq $TABLE_FLAGS, %rax
    orq %r13, %rax
    movq %rax, early_pml5(%rip)
    movq %rax, early_pml5 + 511 * 8(%rip)
    /* pdpt_low[0..3] -> pd_low[0..3]; pd_low maps 0..4 GiB */
    leaq early_pd_low(%rip), %rsi
    leaq early_pdpt_low(%rip), %rdi
    xorl %ecx, %ecx
7:  movq %rcx, %rax
    shlq $12, %rax
    addq %rsi, %rax
    orq $TABLE_FLAGS, %rax
    orq %r13, %rax
    movq %rax, (%rdi, %rcx, 8)
    incq %rcx
    cmpq $4, %rcx
    jb 7b
    xorl %ecx, %ecx
8:  movq %rcx, %rax
    shlq $21, %rax
    orq $LARGE_FLAGS, %rax
    orq %r13, %rax
    movq %rax, (%rsi, %rcx, 8)
    incq %rcx
    cmpq $2048, %rcx
    jb 8b
    /* image above 4 GiB (below 512 GiB): identity-map its 1 GiB region and the next */
    movq %r12, %rbx
    shrq $30, %rbx
    cmpq $4, %rbx
    jb 10f
    cmpq $510, %rbx
    ja 99f
    leaq early_pd_img(%rip), %rsi
    movq %rsi, %rax
    orq $TABLE_FLAGS, %rax
    orq %r13, %rax
    movq %rax, (%rdi, %rbx, 8)
    addq $4096, %rax
    movq %rax, 8(%rdi, %rbx, 8)
    movq %rbx, %rdx
    shlq $30, %rdx
    xorl %ecx, %ecx
9:  movq %rcx, %rax
    shlq $21, %rax
    addq %rdx, %rax
    orq $LARGE_FLAGS, %rax
    orq %r13, %rax
    movq %rax, (%rsi, %rcx, 8)
    incq %rcx
    cmpq $1024, %rcx
    jb 9b
10: /* pdpt_high[510], [511] -> pd_high[0], [1] */
    leaq early_pd_high(%rip), %rsi
    movq %rsi, %rax
    orq $TABLE_FLAGS, %rax
    orq %r13, %rax
    movq %rax, early_pdpt_high + 510 * 8(%rip)
    addq $4096, %rax
    movq %rax, early_pdpt_high + 511 * 8(%rip)
    /* map [virt _text, virt _end) -> [phys _text, ...) */
    movq $_text, %rdx               /* virtual _text as relocated */
    leaq _end(%rip), %rcx
    subq %r12, %rcx                 /* image size */
    xorl %ebx, %ebx
11: leaq (%rdx, %rbx), %rax
    shrq $21, %rax
    andl $1023, %eax                /* index over the two directories (1 GiB each) */
    leaq (%r12, %rbx), %rdi
    orq $LARGE_FLAGS, %rdi
    orq %r13, %rdi
    movq %rdi, (%rsi, %rax, 8)
    addq $0x200000, %rbx
    cmpq %rcx, %rbx
    jb 11b
    movq %r13, %rax
    popq %r13
    popq %r12
    popq %rbx
    ret
99: /* no way to report this yet */
    cli
    hlt
    jmp 99b

/* Virtual continuation: own stack at its virtual address, descriptor tables at theirs, GS base
 * at the virtual per-processor area, then C++. */
    .text
secondary_startup_virt:
    movq $(init_thread_stack + INIT_STACK_SIZE - INIT_STACK_TOP_GAP), %rsp
    movq $early_gdt, %rax
    movq %rax, early_gdt_descr + 2(%rip)
    lgdt early_gdt_descr(%rip)
    movq $__per_cpu_load, %rax
    movq %rax, %rdx
    shrq $32, %rdx
    movl $MSR_GS_BASE, %ecx
    wrmsr
    andq $-16, %rsp
    movq %r15, %rdi
    call x86_64_start_kernel
12: cli
    hlt
    jmp 12b

    .section .init.data, "aw"
    .balign 8
initial_code:
    .quad secondary_startup_virt

    .data
    .balign 16
    .globl early_gdt
early_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff    /* 0x08: 32-bit code */
    .quad 0x00af9a000000ffff    /* 0x10: 64-bit code */
    .quad 0x00cf92000000ffff    /* 0x18: data */
    .fill 12, 8, 0              /* 0x20: task state (two slots), rest free */
    .balign 8
    .globl early_gdt_descr
early_gdt_descr:
    .word 16 * 8 - 1
    .quad 0
    .balign 8
early_idt_descr:
    .word 32 * 16 - 1
    .quad 0
    .globl sme_me_mask
sme_me_mask:
    .quad 0
    .globl kernel_phys_base
kernel_phys_base:
    .quad 0

    .section .bss..page_aligned, "aw", @nobits
    .balign 4096
early_pgt_start:
early_pml5:      .skip 4096
    .globl early_pml4
early_pml4:      .skip 4096
early_pdpt_low:  .skip 4096
early_pd_low:    .skip 4 * 4096
early_pdpt_high: .skip 4096
early_pd_high:   .skip 2 * 4096
early_pd_img:    .skip 2 * 4096
early_pgt_end:
early_idt:       .skip 32 * 16
    .balign 4096
    .globl init_thread_stack
init_thread_stack:
    .skip INIT_STACK_SIZE
