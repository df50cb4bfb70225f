/*
 * Entry stubs of the boot IDT (64-bit): they save the general registers
 * under the processor's frame as a boot_register_frame, call the handler
 * with (frame, error code) and load the registers back. And the 32-bit IDT
 * the boot-protocol head loads before long mode, with its #VC gate only.
 */

	.text
	.code64

/* ENTRY_STUB name, handler, 1 when the processor pushes no error code */
.macro ENTRY_STUB name, handler, zero_error
	.globl	\name
	.type	\name, @function
\name:
	.if \zero_error
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	movq	15*8(%rsp), %rsi		/* error code */
	movq	%rsp, %rbx			/* callee-saved: the frame */
	andq	$-16, %rsp
	cld					/* the handler is C: DF clear; iretq restores it */
	call	\handler
	movq	%rbx, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp			/* the error code */
	iretq
	.size	\name, . - \name
.endm

	ENTRY_STUB page_fault_entry_stub, handle_boot_page_fault, 0
	ENTRY_STUB nmi_entry_stub, count_spurious_nmi, 1
	ENTRY_STUB vc_without_ghcb_entry_stub, handle_vc_without_ghcb, 0
	ENTRY_STUB vc_with_ghcb_entry_stub, handle_vc_with_ghcb, 0

	.code32
/* write_gate_32(handler, vector, table), cdecl: one 32-bit interrupt gate. */
	.globl	write_gate_32
	.type	write_gate_32, @function
write_gate_32:
	movl	4(%esp), %eax			/* handler */
	movl	8(%esp), %ecx			/* vector */
	movl	12(%esp), %edx			/* table */
	leal	(%edx,%ecx,8), %edx
	movw	%ax, (%edx)
	movw	$0x08, 2(%edx)
	movb	$0, 4(%edx)
	movb	$0x8e, 5(%edx)
	shrl	$16, %eax
	movw	%ax, 6(%edx)
	ret
	.size	write_gate_32, . - write_gate_32

/* load_idt_32(): the #VC gate, the table's run-time base, LIDT. */
	.globl	load_idt_32
	.type	load_idt_32, @function
load_idt_32:
	pushl	%ebx
	call	1f
1:	popl	%ebx
	leal	boot_idt_32 - 1b(%ebx), %eax
	pushl	%eax
	pushl	$29
	leal	vc_handler_32 - 1b(%ebx), %eax
	pushl	%eax
	call	write_gate_32
	addl	$12, %esp
	leal	boot_idt_32_descriptor - 1b(%ebx), %eax
	leal	boot_idt_32 - 1b(%ebx), %ecx
	movl	%ecx, 2(%eax)
	lidt	(%eax)
	popl	%ebx
	ret
	.size	load_idt_32, . - load_idt_32

	/* Written before the image copies itself: initialised data. */
	.section .data.boot_early, "aw"
	.balign	8
	.globl	boot_idt_32
boot_idt_32:
	.fill	32 * 8, 1, 0
	.balign	8
	.globl	boot_idt_32_descriptor
boot_idt_32_descriptor:
	.word	32 * 8 - 1
	.long	0
	.word	0
