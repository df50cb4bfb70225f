/*
 * toggle_paging_depth: the block of position-dependent code that flips the
 * processor between 4- and 5-level paging. It lives in read-only data; a
 * user copies it below 4 GiB, adds the copy's address to the far jump's
 * offset field (named by the u16 after the code) and calls the copy.
 *
 * Called with the new top-level table in RDI. Needs: interrupts off, copy,
 * stack and new table identity-mapped in both trees and below 4 GiB (table
 * and copy), a GDT with 32-bit code at 0x08 and 64-bit code at 0x10.
 * Keeps rbx, rbp, r12-r15 and rsp; everything else is clobbered. Returns
 * with CR4.PCIDE clear.
 */

#define TRAMPOLINE_CODE_SIZE	0x6C
#define TRAMPOLINE_BLOCK_SIZE	160

	.section .rodata.toggle_paging_depth, "a"
	.balign	16
	.globl	toggle_paging_depth
	.type	toggle_paging_depth, @object
toggle_paging_depth:
	.code64
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	/* The upper half of rsp does not survive compatibility mode. */
	movq	%rsp, %rbx
	shrq	$32, %rbx
	pushq	$0x08
	leaq	.Lcompat(%rip), %rax
	pushq	%rax
	lretq

.Lreturn64:				/* offset 0x1D: the far jump lands here */
	shlq	$32, %rbx
	movl	%esp, %esp
	orq	%rbx, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	retq

	.code32
.Lcompat:				/* no stack access from here to the far jump */
	/* Clearing CR0.PG with CR4.PCIDE set is a #GP, and firmware may leave
	   PCIDE on. It may be cleared at any time; CR3's low bits (the PCID)
	   are replaced by the new table's below. ebp (saved) keeps CR4. */
	movl	%cr4, %ebp
	btrl	$17, %ebp		/* PCIDE */
	movl	%ebp, %cr4
	movl	%cr0, %esi
	btrl	$31, %esi
	movl	%esi, %cr0		/* paging off: long mode inactive */
	movl	%edi, %cr3
	movl	$0xC0000080, %ecx	/* EFER */
	rdmsr
	btsl	$8, %eax		/* LME; write only when it was clear */
	jc	1f
	wrmsr
1:	btcl	$12, %ebp		/* LA57 */
	movl	%ebp, %cr4
	btsl	$31, %esi
	movl	%esi, %cr0		/* paging on with the new table */
.Lfarjump:				/* offset 0x65; its offset field at 0x66 */
	.byte	0xEA
	.long	.Lreturn64 - toggle_paging_depth
	.word	0x10
.Lcode_end:
	.word	.Lfarjump + 1 - toggle_paging_depth
	.fill	TRAMPOLINE_BLOCK_SIZE - TRAMPOLINE_CODE_SIZE - 2, 1, 0
	.size	toggle_paging_depth, . - toggle_paging_depth
	.code64

	.section .note.GNU-stack, "", @progbits
