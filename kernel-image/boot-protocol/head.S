/*
 * The start of the protected-mode image (file offset 0x5000): the startup
 * head of the boot-protocol road, its 32-bit entry at _head and its 64-bit
 * entry at _head + 0x200, and the tail the head runs in its own copy. The
 * link places the payload (common/payload.S) right after the head.
 *
 * Position independent: every address is the run-time address of _head (or
 * of the copy's _head, "target") plus a link-time offset.
 */

#include "image-constants.h"

#define BP_SCRATCH_END		0x1e8	/* boot_params: just past scratch */
#define BP_KERNEL_ALIGNMENT	0x230
#define BP_INIT_SIZE		0x260
#define SEL_CODE32		0x08
#define SEL_CODE64		0x10
#define SEL_DATA		0x18
#define SEL_TSS			0x20
#define CR0_LONG_PAGING		0x80050033	/* PE MP ET NE WP AM PG */
#define CR4_PAE			0x20
#define CR4_KEEP		0x1060		/* PAE, MCE, LA57 */
#define MSR_EFER		0xc0000080
#define EFER_LME		8
#define STARTUP_TABLE_PAGES	6

	.section .head.text, "ax"
	.globl	_head
	.globl	head_entry_32
	.globl	head_entry_64

/*
 * head_entry_32: 32-bit protected mode, paging off, flat segments,
 * ESI = boot_params.
 */
	.code32
_head:
head_entry_32:
	cld
	cli
	/* boot_params.scratch is a one-entry stack: where do we run? */
	leal	BP_SCRATCH_END(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - _head), %ebp		/* ebp = run-time _head */

	/* The GDT's null slot is its own descriptor. */
	leal	boot_gdt - _head(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$SEL_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	boot_stack_end - _head(%ebp), %esp
	pushl	$SEL_CODE32
	leal	2f - _head(%ebp), %eax
	pushl	%eax
	lretl
2:
	call	load_idt_32
	call	check_cpu_requirements
	testl	%eax, %eax
	jnz	head_halt_32

	/* base = ALIGN_UP(_head, kernel_alignment), at least the link base;
	   target = base + init_size - image span. */
	movl	BP_KERNEL_ALIGNMENT(%esi), %eax
	subl	$1, %eax
	leal	(%ebp,%eax), %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$KERNEL_LINK_BASE, %ebx
	jae	3f
	movl	$KERNEL_LINK_BASE, %ebx
3:	addl	BP_INIT_SIZE(%esi), %ebx
	leal	_end - _head(%ebp), %eax
	subl	%ebp, %eax
	subl	%eax, %ebx			/* ebx = target */

	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* The encryption bit (positions 32-63) goes into every entry's upper
	   half. */
	call	read_encryption_bit_position
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	4f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$1, sev_status - _head(%ebp)
	movl	$0, sev_status + 4 - _head(%ebp)
4:
	/* Start-up tables in the copy's page-table area: one PML4, one PDPT,
	   four PDs mapping 4 GiB with 2 MiB pages. */
	leal	_pgtable - _head(%ebx), %edi
	pushl	%edx
	pushl	%edi
	xorl	%eax, %eax
	movl	$(STARTUP_TABLE_PAGES * 4096 / 4), %ecx
	rep stosl
	popl	%edi
	popl	%edx

	leal	0x1007(%edi), %eax
	movl	%eax, (%edi)
	movl	%edx, 4(%edi)

	leal	0x2007(%edi), %eax
	xorl	%ecx, %ecx
5:	movl	%eax, 0x1000(%edi,%ecx,8)
	movl	%edx, 0x1004(%edi,%ecx,8)
	addl	$0x1000, %eax
	addl	$1, %ecx
	cmpl	$4, %ecx
	jb	5b

	movl	$0x183, %eax
	xorl	%ecx, %ecx
6:	movl	%eax, 0x2000(%edi,%ecx,8)
	movl	%edx, 0x2004(%edi,%ecx,8)
	addl	$0x200000, %eax
	addl	$1, %ecx
	cmpl	$2048, %ecx
	jb	6b

	movl	%edi, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	$SEL_TSS, %eax
	ltr	%ax

	call	check_encryption_bit_32

	pushl	$SEL_CODE64
	leal	head_from_32 - _head(%ebp), %eax
	pushl	%eax
	movl	$CR0_LONG_PAGING, %eax
	movl	%eax, %cr0
	lretl

head_halt_32:
	hlt
	jmp	head_halt_32

	/* The 32-bit road's landing: the upper halves of the registers are
	   undefined after the switch, and the 64-bit entry reads RSI. */
	.code64
head_from_32:
	movl	%esi, %esi
	jmp	head_entry_64

/*
 * head_entry_64: 64-bit mode with an identity mapping, RSI = boot_params.
 */
	.org	0x200
head_entry_64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	leaq	_head(%rip), %rbp
	/* r14 = base, r13 = target, as in the 32-bit entry */
	movl	BP_KERNEL_ALIGNMENT(%rsi), %eax
	subq	$1, %rax
	leaq	(%rbp,%rax), %r14
	notq	%rax
	andq	%rax, %r14
	movl	$KERNEL_LINK_BASE, %eax
	cmpq	%rax, %r14
	jae	1f
	movq	%rax, %r14
1:	movl	BP_INIT_SIZE(%rsi), %r13d
	addq	%r14, %r13
	leaq	_end(%rip), %rax
	subq	%rbp, %rax
	subq	%rax, %r13

	/* The stack of the copy lies above its copied part: the copy cannot
	   overwrite it, and it never overlaps the source. */
	leaq	boot_stack_end(%rip), %rsp
	subq	%rbp, %rsp
	addq	%r13, %rsp

	leaq	boot_gdt_descriptor(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$SEL_CODE64
	leaq	2f(%rip), %rax
	pushq	%rax
	lretq
2:
	movq	%rsi, %r15			/* boot_params, kept */

	call	install_first_stage_idt
	movq	%r15, %rdi
	call	_Z21detect_and_enable_sevP11boot_params

	movq	%cr4, %rax
	andl	$CR4_KEEP, %eax
	movq	%rax, %cr4

	movq	%r15, %rdi
	leaq	_top_pgtable(%rip), %rsi
	subq	%rbp, %rsi
	addq	%r13, %rsi
	call	switch_paging_levels

	pushq	$0
	popfq

	/* Copy _head.._bss to target from the last word down: the target lies
	   above the source and may overlap it. */
	leaq	_bss(%rip), %rcx
	subq	%rbp, %rcx
	leaq	-8(%rbp,%rcx), %rsi
	leaq	-8(%r13,%rcx), %rdi
	shrq	$3, %rcx
	std
	rep movsq
	cld

	/* The copy's GDT, by its absolute address. */
	leaq	boot_gdt_descriptor(%rip), %rax
	subq	%rbp, %rax
	addq	%r13, %rax
	leaq	boot_gdt(%rip), %rcx
	subq	%rbp, %rcx
	addq	%r13, %rcx
	movq	%rcx, 2(%rax)
	lgdt	(%rax)

	leaq	head_relocated_tail(%rip), %rax
	subq	%rbp, %rax
	addq	%r13, %rax
	jmp	*%rax

/*
 * head_relocated_tail: running in the copy, r15 = boot_params, r14 = base.
 */
	.section .text.head_tail, "ax"
	.code64
	.globl	head_relocated_tail
	.type	head_relocated_tail, @function
head_relocated_tail:
	/* The zero-filled data, the stack included: nothing on it is live. */
	leaq	_bss(%rip), %rdi
	leaq	_ebss(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq

	call	install_second_stage_idt
	movq	%r15, %rdi
	call	setup_identity_tables
	movq	%r15, %rdi
	movq	%r14, %rsi
	call	legacy_boot_extract
	movq	%r15, %rsi
	jmp	*%rax
1:	hlt
	jmp	1b
	.size	head_relocated_tail, . - head_relocated_tail

/*
 * check_cpu_requirements() -> eax 0 when the processor can run the kernel
 * proper, 1 otherwise. Called from 32-bit code; only instructions that mean
 * the same in 32-bit and 64-bit mode (no inc/dec, no 32-bit-only forms).
 */
	.code32
	.globl	check_cpu_requirements
	.type	check_cpu_requirements, @function
check_cpu_requirements:
	pushfl
	pushl	%ebx
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	9f

	/* Intel parts that may boot with execute-disable switched off. */
	cmpl	$0x756e6547, %ebx		/* "Genu" */
	jne	2f
	cmpl	$0x49656e69, %edx		/* "ineI" */
	jne	2f
	cmpl	$0x6c65746e, %ecx		/* "ntel" */
	jne	2f
	movl	$1, %eax
	cpuid
	movl	%eax, %ecx
	andl	$0x0ff00f00, %ecx
	shrl	$8, %ecx			/* family value */
	andl	$0x000f00f0, %eax
	shrl	$4, %eax			/* model value */
	cmpl	$6, %ecx
	ja	1f
	jb	2f
	cmpl	$0xd, %eax
	jb	2f
1:	movl	$0x1a0, %ecx			/* IA32_MISC_ENABLE */
	rdmsr
	testl	$4, %edx			/* bit 34: XD disable */
	jz	2f
	andl	$~4, %edx
	wrmsr
2:
	movl	$1, %eax
	cpuid
	andl	$0x0700a169, %edx
	cmpl	$0x0700a169, %edx
	jne	9f
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	9f
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	9f
	xorl	%eax, %eax
	jmp	8f
9:	movl	$1, %eax
8:	popl	%ebx
	popfl
	ret
	.size	check_cpu_requirements, . - check_cpu_requirements

/*
 * boot_gdt and its descriptor (limit, then the distance from the descriptor
 * to the table; the 64-bit entry adds the descriptor's own address).
 */
	.section .data.boot_early, "aw"
	.balign	16
	.globl	boot_gdt_descriptor
boot_gdt_descriptor:
	.word	boot_gdt_end - boot_gdt - 1
	.quad	boot_gdt - boot_gdt_descriptor
	.balign	16
	.globl	boot_gdt
boot_gdt:
	.word	boot_gdt_end - boot_gdt - 1	/* null slot: the 32-bit LGDT operand */
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff		/* 0x08: 32-bit code */
	.quad	0x00af9a000000ffff		/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x18: data */
	.quad	0x0080890000000000		/* 0x20: task state, 16 bytes */
	.quad	0
boot_gdt_end:
