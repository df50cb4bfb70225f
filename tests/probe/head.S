/* Entry of the probe kernel: the loader jumps here in 64-bit mode, identity
 * mapped, with the boot parameter block in RSI. The head clears the zero-filled
 * data, records what it was entered with, maps itself at the virtual address its
 * relocated pointers name, and runs the report on its own GDT, IDT and stack. */

#define VIRT_MAP        0xffffffff80000000
#define KERNEL_MAP_SIZE 0x40000000      /* one page directory: 1 GiB */
#define IDENT_GIB       64              /* identity window for the boot data */
#define PAGE_2M_FLAGS   0x83            /* present, writable, 2 MiB page */
#define TABLE_FLAGS     0x3             /* present, writable */
#define DEBUG_EXIT_PORT 0xf4
#define COM1            0x3f8

	.section .head.text, "ax"
	.code64
	.globl	probe_entry
probe_entry:
	/* The time stamp first: under QEMU's -icount it counts the guest's
	 * instructions, so a bench can tell how many ran before the kernel. */
	rdtsc
	pushfq
	popq	%r11
	cli
	cld
	shlq	$32, %rdx
	orq	%rax, %rdx
	movq	%rdx, %r10
	movq	%rsi, %r15
	leaq	probe_entry(%rip), %r12
	leaq	_text(%rip), %r14

	leaq	__bss_start(%rip), %rdi
	leaq	__bss_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb

	movq	%r15, probe_entry_bp(%rip)
	movq	%r12, probe_entry_phys_addr(%rip)
	movq	%r14, probe_load_phys(%rip)
	movq	%r11, probe_entry_rflags(%rip)
	movq	%r10, probe_entry_tsc(%rip)
	movq	%cr0, %rax
	movq	%rax, probe_entry_cr0(%rip)
	movq	%cr3, %rax
	movq	%rax, probe_entry_cr3(%rip)
	movq	%cr4, %rax
	movq	%rax, probe_entry_cr4(%rip)
	movl	$0xc0000080, %ecx
	rdmsr
	shlq	$32, %rdx
	orq	%rdx, %rax
	movq	%rax, probe_entry_efer(%rip)

	/* Where we run virtually is what our own relocated pointer says. */
	movq	probe_link_text(%rip), %r13
	movq	%r13, probe_virt_base(%rip)
	leaq	msg_bad_virt(%rip), %rsi
	testl	$0x1fffff, %r13d
	jnz	early_fatal
	movabsq	$VIRT_MAP, %rax
	movq	%r13, %rbp
	subq	%rax, %rbp			/* virtual offset */
	cmpq	$KERNEL_MAP_SIZE, %rbp
	jae	early_fatal
	leaq	_end(%rip), %rbx
	subq	%r14, %rbx
	addq	$0x1fffff, %rbx
	shrq	$21, %rbx			/* 2 MiB pages of the image */
	movq	%rbp, %rax
	shrq	$21, %rax
	addq	%rbx, %rax
	cmpq	$512, %rax
	ja	early_fatal
	leaq	msg_bad_phys(%rip), %rsi
	testl	$0x1fffff, %r14d
	jnz	early_fatal
	movabsq	$(IDENT_GIB << 30), %rax
	cmpq	%rax, %r14
	jae	early_fatal

	/* Identity window: PDPT[i] -> page directory i, 2 MiB pages. */
	leaq	pgt_ident_pd(%rip), %rdi
	movl	$PAGE_2M_FLAGS, %eax
	movl	$(IDENT_GIB * 512), %ecx
1:	movq	%rax, (%rdi)
	addq	$0x200000, %rax
	addq	$8, %rdi
	decl	%ecx
	jnz	1b
	leaq	pgt_ident_pdpt(%rip), %rdi
	leaq	pgt_ident_pd(%rip), %rax
	orq	$TABLE_FLAGS, %rax
	movl	$IDENT_GIB, %ecx
2:	movq	%rax, (%rdi)
	addq	$4096, %rax
	addq	$8, %rdi
	decl	%ecx
	jnz	2b

	/* Kernel map: [virtual base, +image) -> [load address, +image). */
	leaq	pgt_kernel_pd(%rip), %rdi
	movq	%rbp, %rax
	shrq	$21, %rax
	leaq	(%rdi,%rax,8), %rdi
	movq	%r14, %rax
	orq	$PAGE_2M_FLAGS, %rax
3:	movq	%rax, (%rdi)
	addq	$0x200000, %rax
	addq	$8, %rdi
	decq	%rbx
	jnz	3b
	leaq	pgt_kernel_pdpt(%rip), %rdi
	leaq	pgt_kernel_pd(%rip), %rax
	orq	$TABLE_FLAGS, %rax
	movq	%rax, 510*8(%rdi)

	leaq	pgt_l4(%rip), %rdi
	leaq	pgt_ident_pdpt(%rip), %rax
	orq	$TABLE_FLAGS, %rax
	movq	%rax, (%rdi)
	leaq	pgt_kernel_pdpt(%rip), %rax
	orq	$TABLE_FLAGS, %rax
	movq	%rax, 511*8(%rdi)
	leaq	pgt_l4(%rip), %rax
	/* The paging depth cannot change in long mode: keep what we got. */
	movq	%cr4, %rcx
	btq	$12, %rcx
	jnc	4f
	leaq	pgt_l5(%rip), %rdi
	orq	$TABLE_FLAGS, %rax
	movq	%rax, (%rdi)
	movq	%rax, 511*8(%rdi)
	leaq	pgt_l5(%rip), %rax
4:	movq	%rax, %cr3

	leaq	probe_virtual(%rip), %rax
	subq	%r14, %rax
	addq	%r13, %rax
	jmp	*%rax

probe_virtual:
	leaq	probe_gdt(%rip), %rax
	movq	%rax, probe_gdt_desc+2(%rip)
	lgdt	probe_gdt_desc(%rip)
	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	leaq	probe_stack_top(%rip), %rsp
	pushq	$0x10
	leaq	5f(%rip), %rax
	pushq	%rax
	lretq
5:	call	probe_setup_idt
	movq	%r15, %rdi
	call	probe_main
6:	hlt
	jmp	6b

/* Before the report runs: one line on COM1, then out through the exit port. */
early_fatal:
	movw	$COM1, %dx
7:	lodsb
	testb	%al, %al
	jz	8f
	outb	%al, %dx
	jmp	7b
8:	movw	$DEBUG_EXIT_PORT, %dx
	movb	$0x11, %al
	outb	%al, %dx
9:	hlt
	jmp	9b

	.globl	probe_setup_idt
probe_setup_idt:
	leaq	probe_idt(%rip), %rdi
	leaq	probe_isr_base(%rip), %rsi
	xorl	%ecx, %ecx
1:	movq	%rsi, %rax
	andq	$0xffff, %rax
	movq	$0x10, %rdx
	shlq	$16, %rdx
	orq	%rdx, %rax
	movq	$0x8e00, %rdx			/* present interrupt gate, DPL 0 */
	shlq	$32, %rdx
	orq	%rdx, %rax
	movq	%rsi, %rdx
	shrq	$16, %rdx
	andq	$0xffff, %rdx
	shlq	$48, %rdx
	orq	%rdx, %rax
	movq	%rax, (%rdi)
	movq	%rsi, %rax
	shrq	$32, %rax
	movq	%rax, 8(%rdi)
	addq	$16, %rdi
	addq	$16, %rsi
	incl	%ecx
	cmpl	$32, %ecx
	jb	1b
	leaq	probe_idt(%rip), %rax
	movq	%rax, probe_idt_desc+2(%rip)
	lidt	probe_idt_desc(%rip)
	ret

/* One 16-byte stub per exception vector; vectors without an error code push
 * a zero so the frame always reads {vector, error, rip, cs, rflags, rsp, ss}. */
	.balign	16
probe_isr_base:
	vec = 0
	.rept	32
	.balign	16
	.if (vec == 8) || ((vec >= 10) && (vec <= 14)) || (vec == 17) || (vec == 21) || (vec == 29) || (vec == 30)
	.else
	pushq	$0
	.endif
	pushq	$vec
	jmp	probe_isr_common
	vec = vec + 1
	.endr

probe_isr_common:
	movq	%rsp, %rdi
	call	probe_exception
1:	hlt
	jmp	1b

/* The relocation check: for each symbol, its address as the running code sees
 * it (RIP-relative, needs no relocation) beside the same address as stored by
 * absolute relocations of each kind and place: R_X86_64_64 in data and in
 * read-only data, R_X86_64_32S in an instruction and in data. */
.macro RELOC_CHECK sym
	.pushsection .data
	.balign	8
.Ld64_\@:
	.quad	\sym
.Ld32_\@:
	.reloc	.Ld32_\@, R_X86_64_32S, \sym
	.long	0
	.popsection
	.pushsection .rodata
	.balign	8
.Lr64_\@:
	.quad	\sym
	.popsection
	leaq	\sym(%rip), %rax
	movq	%rax, 0(%rdi)
	movq	.Ld64_\@(%rip), %rax
	movq	%rax, 8(%rdi)
	movq	.Lr64_\@(%rip), %rax
	movq	%rax, 16(%rdi)
	movq	$\sym, %rax
	movq	%rax, 24(%rdi)
	movslq	.Ld32_\@(%rip), %rax
	movq	%rax, 32(%rdi)
	addq	$40, %rdi
	incl	%ecx
.endm

	.text
	/* int probe_reloc_check(uint64_t out[][5]): fills the records, returns their number. */
	.globl	probe_reloc_check
probe_reloc_check:
	xorl	%ecx, %ecx
	RELOC_CHECK _text
	RELOC_CHECK probe_main
	RELOC_CHECK probe_rodata_marker
	RELOC_CHECK init_text_marker
	RELOC_CHECK probe_data_marker
	RELOC_CHECK probe_bss_marker
	RELOC_CHECK _end
	movl	%ecx, %eax
	ret

	.section .init.text, "ax"
	/* Lives in the second code range: a call here proves that segment moved. */
	.globl	init_text_marker
init_text_marker:
	movl	$0x1717beef, %eax
	ret

	.section .rodata
	.balign	8
	.globl	probe_rodata_marker
probe_rodata_marker:
	.quad	0x524f444154414d4b
msg_bad_virt:
	.asciz	"fatal=virtual base from relocated pointer is unusable\n"
msg_bad_phys:
	.asciz	"fatal=load address unusable (alignment or above the identity window)\n"

	.data
	.balign	8
probe_link_text:
	.quad	_text
	.globl	probe_data_marker
probe_data_marker:
	.quad	0x44415441
	.globl	probe_entry_bp, probe_entry_phys_addr, probe_load_phys, probe_virt_base
	.globl	probe_entry_rflags, probe_entry_cr0, probe_entry_cr3, probe_entry_cr4
	.globl	probe_entry_efer, probe_entry_tsc
/* Written before the zero-filled data could be trusted: initialised data. */
probe_entry_bp:		.quad 0
probe_entry_phys_addr:	.quad 0
probe_load_phys:	.quad 0
probe_virt_base:	.quad 0
probe_entry_rflags:	.quad 0
probe_entry_cr0:	.quad 0
probe_entry_cr3:	.quad 0
probe_entry_cr4:	.quad 0
probe_entry_efer:	.quad 0
probe_entry_tsc:	.quad 0

	.balign	16
probe_gdt:
	.quad	0
	.quad	0
	.quad	0x00af9a000000ffff		/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x18: data */
probe_gdt_end:
	.balign	8
	.word	0, 0, 0
probe_gdt_desc:
	.word	probe_gdt_end - probe_gdt - 1
	.quad	0
	.balign	8
	.word	0, 0, 0
probe_idt_desc:
	.word	32 * 16 - 1
	.quad	0

	.bss
	.balign	4096
pgt_l5:		.skip 4096
pgt_l4:		.skip 4096
pgt_ident_pdpt:	.skip 4096
pgt_kernel_pdpt: .skip 4096
pgt_kernel_pd:	.skip 4096
pgt_ident_pd:	.skip 4096 * IDENT_GIB
probe_idt:	.skip 32 * 16
	.globl	probe_bss_marker
probe_bss_marker: .skip 8
	.balign	16
probe_stack:	.skip 65536
probe_stack_top:
