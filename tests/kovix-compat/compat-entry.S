/*
 * A 32-bit EFI application that starts an embedded kovix the way a 32-bit
 * firmware with .compat support would: it places the image file in fresh
 * pages (RVA = file offset, the rest zero), calls the entry named by the
 * .compat record with its own image handle and the system table, and prints
 * what came back if the call returns ("compat-entry: returned 0x..."). The
 * call is made with load options of its own ("compat options") and on a copy
 * of the firmware's GDT whose limit ends inside a partial descriptor.
 * Built with FULL_GDT, the copy fills a table of all 8192 descriptors (limit
 * 0xFFFF) instead, and the 32-bit handover entry is called first on it
 * (no boot_params), its result printed as "compat-entry: handover returned
 * 0x...".
 * Its PE32 header comes from pe32-header.inc; the image needs no relocation.
 */

#ifndef KOVIX_IMAGE
#error "KOVIX_IMAGE names the kovix file to embed"
#endif

#include "pe32-header.inc"

	.code32
	.section .header, "a"
	pe32_efi_header efi_main, _end, _end

	.text
/* efi_main(image handle, system table), cdecl. */
	.globl	efi_main
efi_main:
	push	%ebp
	mov	%esp, %ebp
	push	%ebx
	push	%esi
	push	%edi
	sub	$16, %esp			/* [0..8) the image's address, [8..12) our loaded image */
	call	1f
1:	pop	%ebx

	lea	kovix_blob - 1b(%ebx), %esi
	mov	0x3C(%esi), %eax
	mov	24 + 56(%esi, %eax), %ecx	/* SizeOfImage */
	add	$0xFFF, %ecx
	shr	$12, %ecx
	mov	%ecx, %edi			/* pages */
	movl	$0, (%esp)
	movl	$0, 4(%esp)
	mov	12(%ebp), %eax
	mov	0x3C(%eax), %eax		/* BootServices */
	lea	(%esp), %edx
	push	%edx				/* Memory */
	push	%edi				/* Pages */
	push	$1				/* EfiLoaderCode */
	push	$0				/* AllocateAnyPages */
	call	*0x20(%eax)			/* AllocatePages */
	add	$16, %esp
	test	%eax, %eax
	jnz	done

	mov	%edi, %ecx
	shl	$12, %ecx
	mov	(%esp), %edi
	xor	%eax, %eax
	rep stosb				/* the image's memory, zero */
	mov	(%esp), %edi
	lea	kovix_blob - 1b(%ebx), %esi
	mov	$kovix_blob_end - kovix_blob, %ecx
	rep movsb				/* RVA = file offset */

	/* Load options of our own, so the stub's PE road reads them through
	   the 32-bit EFI_LOADED_IMAGE_PROTOCOL layout. */
	movl	$0, 8(%esp)
	lea	8(%esp), %edx
	push	%edx				/* Interface */
	lea	loaded_image_guid - 1b(%ebx), %edx
	push	%edx				/* Protocol */
	push	8(%ebp)				/* our image handle */
	mov	12(%ebp), %eax
	mov	0x3C(%eax), %eax
	call	*0x58(%eax)			/* HandleProtocol */
	add	$12, %esp
	test	%eax, %eax
	jnz	done
	mov	8(%esp), %eax
	movl	$load_options_end - load_options, 0x18(%eax)	/* LoadOptionsSize */
	lea	load_options - 1b(%ebx), %edx
	mov	%edx, 0x1C(%eax)		/* LoadOptions */

#ifdef FULL_GDT
	/* The firmware's descriptors at the start of a table of 8192 slots,
	   the rest zero: no selector is left for another descriptor. */
	sgdt	saved_gdtr - 1b(%ebx)
	movzwl	saved_gdtr - 1b(%ebx), %ecx
	inc	%ecx
	mov	saved_gdtr + 2 - 1b(%ebx), %esi
	lea	full_gdt - 1b(%ebx), %edi
	mov	%edi, odd_gdtr + 2 - 1b(%ebx)
	rep movsb
	movw	$0xFFFF, odd_gdtr - 1b(%ebx)
	lgdt	odd_gdtr - 1b(%ebx)
	movzwl	odd_gdtr - 1b(%ebx), %esi
	lea	odd_prefix - 1b(%ebx), %edx
	call	print

	mov	(%esp), %eax
	movzbl	0x1F1(%eax), %ecx		/* setup_sects */
	inc	%ecx
	shl	$9, %ecx			/* the protected-mode part */
	add	%ecx, %eax
	mov	(%esp), %ecx
	add	0x264(%ecx), %eax		/* + handover_offset */
	push	$0				/* no boot_params */
	push	12(%ebp)
	push	8(%ebp)
	call	*%eax
	add	$12, %esp
	mov	%eax, %esi
	lea	handover_prefix - 1b(%ebx), %edx
	call	print
#else
	/* The firmware's GDT again, with 4 bytes of a partial descriptor
	   after it: the entry must copy only whole descriptors. */
	sgdt	saved_gdtr - 1b(%ebx)
	movzwl	saved_gdtr - 1b(%ebx), %ecx
	inc	%ecx
	cmp	$odd_gdt_end - odd_gdt - 4, %ecx
	ja	2f
	mov	saved_gdtr + 2 - 1b(%ebx), %esi
	lea	odd_gdt - 1b(%ebx), %edi
	mov	%edi, odd_gdtr + 2 - 1b(%ebx)
	rep movsb
	movl	$0xFFFFFFFF, (%edi)
	movzwl	saved_gdtr - 1b(%ebx), %ecx
	add	$4, %ecx
	mov	%cx, odd_gdtr - 1b(%ebx)
	lgdt	odd_gdtr - 1b(%ebx)
	movzwl	saved_gdtr - 1b(%ebx), %esi
	lea	gdt_prefix - 1b(%ebx), %edx
	call	print
	movzwl	odd_gdtr - 1b(%ebx), %esi
	lea	odd_prefix - 1b(%ebx), %edx
	call	print
2:
#endif
	mov	(%esp), %eax
	add	0x4004(%eax), %eax		/* .compat: the record's entry_point */
	push	12(%ebp)
	push	8(%ebp)
	call	*%eax
	add	$8, %esp

	lgdt	saved_gdtr - 1b(%ebx)		/* the firmware keeps running on its own */
done:
	mov	%eax, %esi
	lea	prefix - 1b(%ebx), %edx
	call	print
	mov	$0x80000003, %eax		/* whatever came back: this run is over */
	add	$16, %esp
	pop	%edi
	pop	%esi
	pop	%ebx
	pop	%ebp
	ret

/* print: ConOut gets the 8-bit text at edx, esi as 8 hex digits, CR LF.
   ebx = label 1 above, ebp = efi_main's frame. */
print:
	push	%edi
	sub	$256, %esp
	lea	16(%esp), %edi
2:	movzbw	(%edx), %cx
	test	%cx, %cx
	jz	3f
	mov	%cx, (%edi)
	add	$2, %edi
	inc	%edx
	jmp	2b
3:	mov	$8, %ecx
4:	rol	$4, %esi
	mov	%esi, %eax
	and	$0xF, %eax
	movzbw	hex - 1b(%ebx, %eax), %ax
	mov	%ax, (%edi)
	add	$2, %edi
	loop	4b
	movl	$0x000A000D, (%edi)
	movw	$0, 4(%edi)
	mov	12(%ebp), %eax
	mov	0x2C(%eax), %eax		/* ConOut */
	lea	16(%esp), %edx
	push	%edx
	push	%eax
	call	*4(%eax)			/* OutputString */
	add	$8, %esp
	add	$256, %esp
	pop	%edi
	ret

prefix:	.asciz	"compat-entry: returned 0x"
gdt_prefix: .asciz "compat-entry: firmware GDT limit 0x"
odd_prefix: .asciz "compat-entry: calling with GDT limit 0x"
handover_prefix: .asciz "compat-entry: handover returned 0x"
hex:	.ascii	"0123456789abcdef"

	.balign	4
loaded_image_guid:
	.long	0x5B1B31A1
	.short	0x9562, 0x11D2
	.byte	0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B
	.balign	2
load_options:
	.short	'c', 'o', 'm', 'p', 'a', 't', ' ', 'o', 'p', 't', 'i', 'o', 'n', 's', 0
load_options_end:

	.balign	8
saved_gdtr:
	.short	0
	.long	0
	.balign	8
odd_gdtr:
	.short	0
	.long	0
	.balign	16
odd_gdt:
	.skip	1024
odd_gdt_end:
#ifdef FULL_GDT
	.balign	16
full_gdt:
	.skip	0x10000
#endif

	.balign	4096
kovix_blob:
	.incbin	KOVIX_IMAGE
kovix_blob_end:
