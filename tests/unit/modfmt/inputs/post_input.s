# A small module object written by hand, so the post-processor's results can be stated exactly:
# two padded functions in their own sections, init and exit routines, calls through the thunks,
# a static call and call-frame information with a frame pointer.
	.section .text.alpha,"ax",@progbits
	.globl alpha
	.type alpha, @function
.Lalpha_pad:
	.fill 16, 1, 0x90
alpha:
	.cfi_startproc
	endbr64
	call __fentry__
	pushq %rbp
	.cfi_def_cfa_offset 16
	.cfi_offset 6, -16
	movq %rsp, %rbp
	.cfi_def_cfa_register 6
	call beta
	call __x86_indirect_thunk_rax
	call __SCT__cond_resched
	popq %rbp
	.cfi_def_cfa 7, 8
	jmp __x86_return_thunk
	.cfi_endproc
	.size alpha, .-alpha

	.section .text.beta,"ax",@progbits
	.type beta, @function
.Lbeta_pad:
	.fill 16, 1, 0x90
beta:
	.cfi_startproc
	endbr64
	testl %edi, %edi
	jne __x86_return_thunk
	jmp __x86_return_thunk
	.cfi_endproc
	.size beta, .-beta

	.section .init.text,"ax",@progbits
	.type my_init, @function
.Linit_pad:
	.fill 16, 1, 0x90
my_init:
	.cfi_startproc
	endbr64
	subq $8, %rsp
	.cfi_def_cfa_offset 16
	call alpha
	addq $8, %rsp
	.cfi_def_cfa_offset 8
	jmp __x86_return_thunk
	.cfi_endproc
	.size my_init, .-my_init

	.section .exit.text,"ax",@progbits
	.type my_exit, @function
my_exit:
	.cfi_startproc
	jmp __x86_return_thunk
	.cfi_endproc
	.size my_exit, .-my_exit

	.section __patchable_function_entries,"aw",@progbits
	.quad .Lalpha_pad
	.quad .Lbeta_pad
	.quad .Linit_pad

	.section .init.data,"aw",@progbits
	.quad my_init
	.section .exit.data,"aw",@progbits
	.quad my_exit
	.section .note.GNU-stack,"",@progbits
