/*
 * The SEV pieces of the 32-bit startup head: the encryption bit's position,
 * the check that memory mapped with it reads back, and the #VC handler that
 * serves CPUID through the GHCB MSR protocol before long mode.
 */
#define MSR_GHCB	0xC0010130
#define MSR_SEV_STATUS	0xC0010131
#define VMGEXIT		.byte 0xF3, 0x0F, 0x01, 0xD9

	.text
	.code32

/* The C-bit position from CPUID 0x8000001F EBX when CPUID and the SEV status
   MSR both report SEV, else 0. Only instructions that encode the same in
   32-bit and 64-bit mode (push/pop act on the full registers there). */
	.globl	read_encryption_bit_position
	.type	read_encryption_bit_position, @function
read_encryption_bit_position:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x8000001f, %eax
	jb	1f
	movl	$0x8000001f, %eax
	cpuid
	btl	$1, %eax
	jnc	1f
	pushl	%ebx
	movl	$MSR_SEV_STATUS, %ecx
	rdmsr
	popl	%ebx
	btl	$0, %eax
	jnc	1f
	movl	%ebx, %eax
	andl	$0x3f, %eax
	jmp	2f
1:	xorl	%eax, %eax
2:	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
	.size	read_encryption_bit_position, . - read_encryption_bit_position

/* With sev_status set: two random words are written with paging off (every
   access encrypted) and read back with paging on through the tables that carry
   the C-bit. A hypervisor that lied about the bit's position makes them differ:
   stop for good. */
	.globl	check_encryption_bit_32
	.type	check_encryption_bit_32, @function
check_encryption_bit_32:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	call	1f
1:	popl	%ebx
	addl	$(sev_status - 1b), %ebx	/* ebx = &sev_status */
	movl	(%ebx), %eax
	orl	4(%ebx), %eax
	jz	4f
	call	6f
6:	popl	%ebx
	addl	$(encryption_check_word - 6b), %ebx
2:	rdrand	%eax
	jnc	2b
3:	rdrand	%edx
	jnc	3b
	movl	%eax, (%ebx)
	movl	%edx, 4(%ebx)
	movl	%cr0, %ecx
	pushl	%ecx
	movl	$0x80000001, %ecx		/* PG | PE */
	movl	%ecx, %cr0
	cmpl	%eax, (%ebx)
	jne	5f
	cmpl	%edx, 4(%ebx)
	jne	5f
	popl	%ecx
	movl	%ecx, %cr0
4:	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	ret
5:	hlt
	jmp	5b
	.size	check_encryption_bit_32, . - check_encryption_bit_32

/* One CPUID register through the GHCB MSR protocol. In: eax = leaf,
   ecx = register (0 eax .. 3 edx). Out: edx = value, eax = 0 or -1.
   Clobbers ecx. */
	.globl	cpuid_via_msr_32
	.type	cpuid_via_msr_32, @function
cpuid_via_msr_32:
	movl	%eax, %edx
	movl	%ecx, %eax
	shll	$30, %eax
	orl	$4, %eax
	movl	$MSR_GHCB, %ecx
	wrmsr
	VMGEXIT
	movl	$MSR_GHCB, %ecx
	rdmsr
	andl	$0x3fffffff, %eax		/* code 5, bits 12-29 zero */
	cmpl	$5, %eax
	jne	1f
	xorl	%eax, %eax
	ret
1:	movl	$-1, %eax
	ret
	.size	cpuid_via_msr_32, . - cpuid_via_msr_32

/* #VC before long mode: only CPUID (exit code 0x72) is served. The frame is
   error code, eip, cs, eflags; saved here: eax, ebx, ecx, edx, esi. */
	.globl	vc_handler_32
	.type	vc_handler_32, @function
vc_handler_32:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	cmpl	$0x72, 20(%esp)
	jne	9f
	movl	16(%esp), %esi			/* the leaf */
	movl	%esi, %eax
	movl	$0, %ecx
	call	cpuid_via_msr_32
	testl	%eax, %eax
	jnz	9f
	movl	%edx, 16(%esp)
	movl	%esi, %eax
	movl	$1, %ecx
	call	cpuid_via_msr_32
	testl	%eax, %eax
	jnz	9f
	movl	%edx, 12(%esp)
	movl	%esi, %eax
	movl	$2, %ecx
	call	cpuid_via_msr_32
	testl	%eax, %eax
	jnz	9f
	movl	%edx, 8(%esp)
	movl	%esi, %eax
	movl	$3, %ecx
	call	cpuid_via_msr_32
	testl	%eax, %eax
	jnz	9f
	movl	%edx, 4(%esp)

	/* A hypervisor hiding the SEV leaf is not to be trusted. */
	cmpl	$0x80000000, %esi
	jne	1f
	cmpl	$0x8000001f, 16(%esp)
	jb	9f
1:	cmpl	$0x8000001f, %esi
	jne	2f
	testl	$2, 16(%esp)
	jz	9f
2:	popl	%esi
	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp			/* error code */
	addl	$2, (%esp)			/* past CPUID */
	iret

9:	movl	$MSR_GHCB, %ecx
	movl	$0x100, %eax
	xorl	%edx, %edx
	wrmsr
	VMGEXIT
	hlt
	jmp	9b
	.size	vc_handler_32, . - vc_handler_32
