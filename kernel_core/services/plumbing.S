// Build plumbing modules call: the tracing hook at every function entry (no tracer here: it
// returns), the return thunk every function returns through, and the indirect-call thunk.
	.section .text, "ax"

	.globl __fentry__
	.type __fentry__, @function
__fentry__:
	ret
	.size __fentry__, . - __fentry__

	.globl __x86_return_thunk
	.type __x86_return_thunk, @function
__x86_return_thunk:
	ret
	int3
	.size __x86_return_thunk, . - __x86_return_thunk

	.globl __x86_indirect_thunk_rax
	.type __x86_indirect_thunk_rax, @function
__x86_indirect_thunk_rax:
	jmp *%rax
	int3
	.size __x86_indirect_thunk_rax, . - __x86_indirect_thunk_rax

	.section .note.GNU-stack, "", @progbits
