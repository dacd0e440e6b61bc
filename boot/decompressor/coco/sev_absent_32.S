/* The 32-bit head's SEV hooks as a machine without SEV answers them; SEV support replaces this
 * file. Each keeps every register but EAX. */
	.code32
	.text
	.globl sev_cbit_position, load_idt_32bit, check_cbit_32bit
sev_cbit_position:
	xorl	%eax, %eax
	ret
load_idt_32bit:
	ret
check_cbit_32bit:
	ret

	.section .note.GNU-stack, "", @progbits
