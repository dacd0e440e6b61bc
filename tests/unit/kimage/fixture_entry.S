/* Entry and the per-CPU template of the stand-in kernel core: the relocations a kernel core's
 * link leaves, each followed by a label right after the field it patches. */
    .section .text.entry, "ax"
    .globl kernel_entry_point, site_add32_a, site_add32_b, site_inverse, site_none
kernel_entry_point:
    movq $table, %rax              /* R_X86_64_32S to moving data */
site_add32_a:
    cmpq $table + 8, %rcx          /* R_X86_64_32S again, in another instruction form */
site_add32_b:
    leaq percpu_value(%rip), %rdx  /* PC-relative to the fixed per-CPU template */
site_inverse:
    leaq table(%rip), %rsi         /* PC-relative between moving addresses: nothing to do */
site_none:
    movq $percpu_value, %rax       /* absolute per-CPU offset: stays put */
    call table_address
    ret

    .section .data..percpu, "aw"
    .globl percpu_value, percpu_self
percpu_value:
    .quad 5
percpu_self:
    .quad table                    /* 64-bit address of moving data, inside the per-CPU template */
    .section .note.GNU-stack, "", @progbits
