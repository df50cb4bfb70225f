/*
 * The EFI entries of kovix and the mixed-mode machinery: on 32-bit firmware
 * the stub switches itself into long mode on its own identity tables and
 * calls the firmware through a trampoline that drops back to 32-bit
 * protected mode for the length of each call. Everything here runs wherever
 * the image was loaded: 32-bit code finds itself with call/pop, 64-bit code
 * addresses RIP-relative.
 */

#define MSR_EFER	0xC0000080
#define EFER_LME	(1 << 8)
#define CR0_PG		0x80000000
#define CR4_PAE		(1 << 5)
#define EFI_UNSUPPORTED_32 0x80000003

/* The 64-bit code descriptor added to the firmware's GDT: base 0, limit
   0xFFFFF pages, present, ring 0, execute/read, long mode. */
#define CODE64_DESC_LO	0x0000FFFF
#define CODE64_DESC_HI	0x00AF9B00

	.text
	.code64

/*
 * pe_entry_64(image handle, system table): AddressOfEntryPoint, called by
 * 64-bit firmware with the Microsoft x64 convention. The firmware's loader
 * delivered the zero-filled data, so nothing is cleared.
 */
	.globl	pe_entry_64
	.type	pe_entry_64, @function
pe_entry_64:
	mov	%rcx, %rdi
	mov	%rdx, %rsi
	xor	%edx, %edx
	sub	$8, %rsp			/* rsp is 8 mod 16 at efi_stub_entry */
	call	efi_stub_entry
	jmp	entry_stop
	.size	pe_entry_64, . - pe_entry_64

/* efi_stub_entry never returns; should it, nothing sane is left to do. */
entry_stop:
	cli
1:	hlt
	jmp	1b

/*
 * handover_entry_64 body: System V (handle, system table, boot_params) in
 * 64-bit mode on the loader's page tables.
 */
handover_64_body:
	cld
	mov	%rdi, %r8
	lea	_bss(%rip), %rdi
	lea	_ebss(%rip), %rcx
	sub	%rdi, %rcx
	shr	$3, %rcx
	xor	%eax, %eax
	rep stosq
	mov	%r8, %rdi
	and	$-16, %rsp
	call	efi_stub_entry
	jmp	entry_stop

/*
 * mixed_mode_landing_64: the far jump of mixed_mode_enter arrives here in
 * 64-bit mode with the three arguments in their 32-bit registers. Their
 * high halves (and the stack pointer's) are whatever the mode switch left,
 * so each is zero-extended before the System V call.
 */
mixed_mode_landing_64:
	mov	%edi, %edi
	mov	%esi, %esi
	mov	%edx, %edx
	mov	%esp, %esp
	and	$-16, %rsp			/* below the kept selector */
	pushq	$0				/* no return: 8 mod 16, as after a call */
	jmp	efi_stub_entry

/*
 * call_firmware_32(function, a1..a8) -> 32-bit result in eax.
 * 32-bit code sees only the low halves of the eight legacy registers, and
 * leaving long mode keeps neither their high halves nor r8-r15: every
 * callee-saved register is stacked here and reloaded in 64-bit mode. a4 and
 * a5 travel in eax and ebx; a6-a8 stay in the caller's stack slots, which
 * the trampoline reads through ebp.
 */
	.globl	call_firmware_32
	.type	call_firmware_32, @function
call_firmware_32:
	push	%rbp
	mov	%rsp, %rbp			/* a6, a7, a8 at 16, 24, 32(%rbp) */
	push	%rbx
	push	%r12
	push	%r13
	push	%r14
	push	%r15
	mov	%r8d, %eax
	mov	%r9d, %ebx
	lcalll	*trampoline_far_pointer(%rip)	/* pushes 32-bit EIP and CS */
	mov	%esp, %esp			/* high half of rsp: see above */
	pop	%r15
	pop	%r14
	pop	%r13
	pop	%r12
	pop	%rbx
	pop	%rbp
	mov	%eax, %eax
	ret
	.size	call_firmware_32, . - call_firmware_32

	.code32

/*
 * firmware_call_trampoline_32: entered by the far call above in
 * compatibility mode. Builds the cdecl frame, leaves long mode, calls the
 * firmware, comes back into long mode and far-returns with the result.
 */
firmware_call_trampoline_32:
	pushl	32(%ebp)			/* a8 */
	pushl	24(%ebp)			/* a7 */
	pushl	16(%ebp)			/* a6 */
	push	%ebx				/* a5 */
	push	%eax				/* a4 */
	push	%ecx				/* a3 */
	push	%edx				/* a2 */
	push	%esi				/* a1 */

	mov	%cr0, %eax			/* paging off: out of long mode */
	and	$~CR0_PG, %eax
	mov	%eax, %cr0
	mov	$MSR_EFER, %ecx
	rdmsr
	and	$~EFER_LME, %eax
	wrmsr

	/* The firmware runs on its own descriptor table: ours lies in stack
	   that Exit hands back, and the firmware's interrupts must not find
	   their selectors there once it does. Both tables hold the same
	   descriptors at the same selectors, so no segment is reloaded. */
	call	1f
1:	pop	%edx
	lgdt	firmware_gdtr - 1b(%edx)
	call	*%edi

	mov	%eax, %esi			/* cdecl keeps esi; the result waits there */
	call	1f
1:	pop	%edx
	lgdt	stub_gdtr - 1b(%edx)		/* the 64-bit code selector is only here */
	call	enable_long_mode_paging
	add	$32, %esp
	mov	%esi, %eax
	lret

/*
 * enable_long_mode_paging: PAE, EFER.LME, interrupts off, paging on, with
 * the CR3 already loaded. Clobbers eax, ecx, edx.
 */
enable_long_mode_paging:
	mov	%cr4, %eax
	or	$CR4_PAE, %eax
	mov	%eax, %cr4
	mov	$MSR_EFER, %ecx
	rdmsr
	or	$EFER_LME, %eax
	wrmsr
	cli
	mov	%cr0, %eax
	or	$CR0_PG, %eax
	mov	%eax, %cr0
	ret

/*
 * firmware_gdt_full: ZF set when the caller's GDT has no slot left for the
 * 64-bit code descriptor. A limit of 0xFFFF spans all 8192 selectors: the
 * added descriptor's selector (the copy's length, 0x10000) and the new
 * limit would wrap in their 16 bits, and the far jump would load CS = 0.
 * Clobbers eax.
 */
firmware_gdt_full:
	sub	$8, %esp
	sgdt	(%esp)
	movzwl	(%esp), %eax
	add	$8, %esp
	cmp	$0xFFFF, %eax
	ret

/*
 * pe_entry_32(image handle, system table): the entry the .compat record
 * names, called by 32-bit firmware (cdecl). Without long mode, or with a
 * descriptor table that has no room for the 64-bit descriptor, it returns
 * EFI_UNSUPPORTED having changed nothing.
 */
	.globl	pe_entry_32
	.type	pe_entry_32, @function
pe_entry_32:
	push	%ebx				/* cpuid clobbers it; cdecl keeps it */
	mov	$0x80000000, %eax
	cpuid
	cmp	$0x80000001, %eax		/* is the extended leaf there at all? */
	jb	1f
	mov	$0x80000001, %eax
	cpuid
	bt	$29, %edx			/* long mode */
	jnc	1f
	call	firmware_gdt_full
	je	1f
	pop	%ebx
	xor	%edx, %edx			/* no boot_params */
	add	$4, %esp			/* drop the return address */
	jmp	mixed_mode_enter
1:	pop	%ebx
	mov	$EFI_UNSUPPORTED_32, %eax
	ret
	.size	pe_entry_32, . - pe_entry_32

/*
 * mixed_mode_enter: [esp] = image handle, [esp + 4] = system table (where
 * the firmware's caller put them), edx = boot_params or 0.
 */
mixed_mode_enter:
	cli
	cld
	mov	%esp, %ebx			/* the caller's arguments */
	sub	$16, %esp			/* [0] firmware GDTR, [8] boot_params */
	mov	%edx, 8(%esp)
	sgdt	(%esp)

	/* Room for the whole firmware descriptors, the added one and the new
	   GDTR, all below the scratch slots, before aligning down: nothing
	   written here can reach the arguments at ebx. The entries refused a
	   limit of 0xFFFF, so the length (the new selector) is at most 0xFFF8. */
	movzwl	(%esp), %ecx
	inc	%ecx
	and	$~7, %ecx			/* copy length = new selector */
	mov	%esp, %edi
	sub	%ecx, %edi
	sub	$16, %edi
	and	$~15, %edi
	mov	2(%esp), %esi			/* firmware GDT base */
	mov	%edi, %edx			/* the copy's base */
	mov	%ecx, %eax			/* the new selector */
	shr	$2, %ecx
	rep movsl
	movl	$CODE64_DESC_LO, (%edi)
	movl	$CODE64_DESC_HI, 4(%edi)
	lea	7(%eax), %ecx
	mov	%cx, 8(%edi)			/* limit: copy + 7 */
	mov	%edx, 10(%edi)			/* base */
	lgdt	8(%edi)
	mov	8(%esp), %esi			/* boot_params */
	mov	%edx, %esp			/* the stack continues below the table */
	push	%eax				/* the 64-bit code selector, kept */

	call	1f
1:	pop	%ebp
	movb	$0, firmware_is_64bit - 1b(%ebp)
	lea	trampoline_far_pointer - 1b(%ebp), %edx
	add	%edx, (%edx)			/* stored offset is relative to itself */
	movw	%cs, 4(%edx)			/* the firmware's 32-bit code selector */
	mov	-16(%ebx), %eax			/* the firmware's GDTR, from the scratch slot */
	mov	%eax, firmware_gdtr - 1b(%ebp)
	mov	-12(%ebx), %eax
	mov	%eax, firmware_gdtr + 4 - 1b(%ebp)
	sgdt	stub_gdtr - 1b(%ebp)

	mov	%cr0, %eax			/* paging off */
	and	$~CR0_PG, %eax
	mov	%eax, %cr0

	/* Identity map of the low 4 GiB with 2 MiB pages. */
	lea	mixed_mode_tables - 1b(%ebp), %edi
	mov	$0x83, %eax
	xor	%ecx, %ecx
2:	mov	%eax, (%edi, %ecx, 8)
	add	$0x200000, %eax
	inc	%ecx
	cmp	$2048, %ecx
	jb	2b
	lea	0x0003(%edi), %eax
	mov	%eax, 0x4000(%edi)
	add	$0x1000, %eax
	mov	%eax, 0x4008(%edi)
	add	$0x1000, %eax
	mov	%eax, 0x4010(%edi)
	add	$0x1000, %eax
	mov	%eax, 0x4018(%edi)
	lea	0x4003(%edi), %eax
	mov	%eax, 0x5000(%edi)
	lea	0x5000(%edi), %eax
	mov	%eax, %cr3

	call	enable_long_mode_paging

	mov	%esi, %edx			/* boot_params */
	mov	(%ebx), %edi			/* image handle */
	mov	4(%ebx), %esi			/* system table */
	pushl	(%esp)				/* the selector again, for the jump */
	lea	mixed_mode_landing_64 - 1b(%ebp), %eax
	push	%eax
	lret					/* through the new selector */

/*
 * handover_entry_32(image handle, system table, boot_params), cdecl in
 * 32-bit protected mode, at 0x5000 + handover_offset; handover_entry_64 is
 * 0x200 further. A descriptor table without room for the 64-bit descriptor
 * sends the loader EFI_UNSUPPORTED back before anything is touched.
 */
	.section .text.handover, "ax"
	.globl	handover_entry_32
	.globl	handover_entry_64
	.type	handover_entry_32, @function
handover_entry_32:
	call	firmware_gdt_full
	jne	2f
	mov	$EFI_UNSUPPORTED_32, %eax
	ret
2:	cld
	call	1f
1:	pop	%ebx
	lea	_bss - 1b(%ebx), %edi
	lea	_ebss - 1b(%ebx), %ecx
	sub	%edi, %ecx
	shr	$2, %ecx
	xor	%eax, %eax
	rep stosl				/* the zero-filled data, 32-bit stores */
	mov	12(%esp), %edx			/* boot_params, held aside */
	add	$4, %esp			/* drop the return address */
	jmp	mixed_mode_enter
	.size	handover_entry_32, . - handover_entry_32

	.org	0x200
	.code64
handover_entry_64:
	jmp	handover_64_body
	.size	handover_entry_64, 5

	.data
	.balign	8
/* {u32 offset; u16 selector}: the offset is stored relative to the
   pointer itself; mixed_mode_enter adds the pointer's address. */
	.globl	trampoline_far_pointer
trampoline_far_pointer:
	.long	firmware_call_trampoline_32 - trampoline_far_pointer
	.short	0

/* The two descriptor-table registers the trampoline switches between. */
	.balign	8
firmware_gdtr:
	.quad	0
stub_gdtr:
	.quad	0

	.section .bss.mixed_mode_tables, "aw", @nobits
	.balign	4096
/* Four page directories, one pointer table, one level-4 table. */
	.globl	mixed_mode_tables
mixed_mode_tables:
	.skip	6 * 4096
