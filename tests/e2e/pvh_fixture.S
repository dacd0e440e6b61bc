/* The smallest guest the emulator runner can judge: QEMU loads it as an ELF and enters it through
 * the PVH entry its Xen note names (32-bit protected mode, paging off, flat segments). It prints
 * one line on COM1 and writes FIXTURE_STATUS to the isa-debug-exit port; a negative status means
 * it never reports and just halts, to exercise the runner's time-out. */

#ifndef FIXTURE_STATUS
#define FIXTURE_STATUS 0
#endif

#define COM1 0x3f8
#define UART_LSR 5
#define UART_LSR_THRE 0x20
#define DEBUG_EXIT_PORT 0xf4
#define XEN_ELFNOTE_PHYS32_ENTRY 18

    .section .note.Xen, "a", @note
    .balign 4
    .long 2f - 1f                   /* name size */
    .long 4f - 3f                   /* descriptor size */
    .long XEN_ELFNOTE_PHYS32_ENTRY
1:  .asciz "Xen"
2:  .balign 4
    /* QEMU reads the entry as a pointer-sized word from a 64-bit ELF: give it eight bytes. */
3:  .long pvh_start
    .long 0
4:  .balign 4

    .text
    .code32
    .globl pvh_start
pvh_start:
    cli
    mov $message, %esi
next_char:
    movzbl (%esi), %ebx
    test %ebx, %ebx
    jz report
    mov $0x10000, %ecx              /* bounded wait for the transmitter */
    mov $(COM1 + UART_LSR), %dx
wait_thre:
    in %dx, %al
    test $UART_LSR_THRE, %al
    jnz send
    pause
    loop wait_thre
send:
    mov $COM1, %dx
    mov %bl, %al
    out %al, %dx
    inc %esi
    jmp next_char

report:
#if FIXTURE_STATUS >= 0
    mov $FIXTURE_STATUS, %al
    out %al, $DEBUG_EXIT_PORT
#endif
halt:
    hlt
    jmp halt

    .section .rodata
message:
    .ascii "kavon pvh fixture: entered through the PVH note, status "
    .ascii FIXTURE_STATUS_TEXT
    .asciz "\n"
