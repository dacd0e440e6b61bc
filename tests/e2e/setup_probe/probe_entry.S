# Entered in place of the protected-mode part: records every register before touching any.
    .code32
    .section ".text.entry", "ax"
    .globl probe_entry
probe_entry:
    jmp     1f
    .balign 4
    # Patched by make-probe-image.py: the offset of the setup's boot_params in its segment.
    .ascii  "SPRB"
    .globl probe_boot_params_offset
probe_boot_params_offset:
    .long   0
1:
    movl    %eax, probe_regs + 0
    movl    %ebx, probe_regs + 4
    movl    %ecx, probe_regs + 8
    movl    %edx, probe_regs + 12
    movl    %esi, probe_regs + 16
    movl    %edi, probe_regs + 20
    movl    %ebp, probe_regs + 24
    movl    %esp, probe_regs + 28
    pushfl
    popl    probe_regs + 32
    movl    %cr0, %eax
    movl    %eax, probe_regs + 36
    movw    %cs, probe_regs + 40
    movw    %ds, probe_regs + 42
    movw    %es, probe_regs + 44
    movw    %fs, probe_regs + 46
    movw    %gs, probe_regs + 48
    movw    %ss, probe_regs + 50
    str     probe_regs + 52
    sldt    probe_regs + 54
    sidt    probe_regs + 56
    sgdt    probe_regs + 62
    movl    $probe_stack_top, %esp
    call    probe_main
2:  hlt
    jmp     2b

    .section ".note.GNU-stack", "", @progbits
