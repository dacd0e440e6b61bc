/* Pieces of the module interface that live with the loader: module_layout (whose CRC stands for
 * the layout of the records a module shares with the kernel core) and the built-in certificate
 * of the module-signing key.
 *
 * Then weak fallbacks of the build-plumbing names every module imports (the function-entry hook,
 * the return and indirect-call thunks, the placeholder call target, the rescheduling point, the
 * paravirtual table, the debug-message and bounds-check failure hooks). The kernel core's own
 * services define them strongly and take their place at link time. */
	.section .text, "ax"
	.globl module_layout
	.type module_layout, @function
module_layout:
	ret
	.size module_layout, . - module_layout

	.section .rodata, "a"
	.balign 8
	.globl __kavon_module_cert_start
__kavon_module_cert_start:
	.incbin KAVON_MODULE_CERT_PATH
	.globl __kavon_module_cert_end
__kavon_module_cert_end:

	.section .text, "ax"
	.weak __fentry__
	.type __fentry__, @function
__fentry__:
	ret
	.weak __x86_return_thunk
	.type __x86_return_thunk, @function
__x86_return_thunk:
	ret
	int3
	.weak __x86_indirect_thunk_rax
	.type __x86_indirect_thunk_rax, @function
__x86_indirect_thunk_rax:
	jmp *%rax
	.weak BUG_func
	.type BUG_func, @function
BUG_func:
	ud2
	.weak __SCT__cond_resched
	.type __SCT__cond_resched, @function
__SCT__cond_resched:
	xorl %eax, %eax
	ret

kavon_pv_save_fl:
	pushfq
	popq %rax
	ret
kavon_pv_irq_disable:
	cli
	ret
kavon_pv_irq_enable:
	sti
	ret

	.section .data, "aw"
	.balign 8
	.weak pv_ops
	.type pv_ops, @object
pv_ops:
	.quad kavon_pv_save_fl, kavon_pv_irq_disable, kavon_pv_irq_enable
	.size pv_ops, . - pv_ops

	.section .note.GNU-stack, "", @progbits
