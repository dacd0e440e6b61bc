/* Interrupt and exception entry: one stub per vector pushes a zero where the processor pushes no
 * error code, then the vector; the common path saves the registers as a trap_frame, aligns the
 * stack to 16 bytes and calls trap_dispatch(frame). */
#include <kavon/callee_saved.inc>
#include <kavon/trap_entry.inc>

    .text
    .code64
    .altmacro

.macro vector_stub n
    .balign 16
vector_\n:
    .if (\n == 8) || (\n >= 10 && \n <= 14) || (\n == 17) || (\n == 21) || (\n == 29) || (\n == 30)
    .else
    pushq $0
    .endif
    pushq $\n
    jmp trap_common
.endm

    .balign 16
    .globl trap_vector_stubs
trap_vector_stubs:
.set i, 0
.rept 256
    vector_stub %i
    .set i, i + 1
.endr

    .noaltmacro
trap_common:
    trap_entry_call trap_dispatch, %rbx
    addq $16, %rsp
    iretq
    .altmacro

/* Stub addresses, so the table builder needs no arithmetic on code labels. */
    .section .rodata
    .balign 8
    .globl trap_vector_table
trap_vector_table:
.macro vector_addr n
    .quad vector_\n
.endm
.set i, 0
.rept 256
    vector_addr %i
    .set i, i + 1
.endr

/* kcore_switch_stack(u64 *save_sp, u64 new_sp): saves the callee-saved registers and flags on
 * the current stack, stores its pointer, and resumes the stack at new_sp the same way. */
    .text
    .globl kcore_switch_stack
kcore_switch_stack:
    push_callee_saved
    pushfq
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popfq
    pop_callee_saved
    ret

/* First code of a new thread: r12 = function, r13 = argument (placed by the stack builder). */
    .globl kcore_thread_trampoline
kcore_thread_trampoline:
    movq %r12, %rdi
    movq %r13, %rsi
    andq $-16, %rsp
    call thread_start
1:  hlt
    jmp 1b
