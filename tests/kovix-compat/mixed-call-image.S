/*
 * The PE32 header and the 32-bit callee of the mixed-call test application:
 * 32-bit firmware starts the image at kovix's own pe_entry_32 (linked in from
 * entry.S), and mixed-call.cpp then calls mixed_call_recorder through kovix's
 * trampoline. The image is linked at 0 (RVA = file offset) and needs no
 * relocation: its code finds itself by call/pop or RIP-relative addressing.
 */

	.section .header, "a"
	.ascii	"MZ"
	.org	0x3C
	.long	pe_header
	.org	0x40
pe_header:
	.ascii	"PE\0\0"
	.short	0x014C				/* i386 */
	.short	1
	.long	0, 0, 0
	.short	optional_end - optional
	.short	0x0102				/* executable, 32-bit machine */
optional:
	.short	0x10B				/* PE32 */
	.byte	0, 0
	.long	_edata - 0x1000			/* SizeOfCode */
	.long	0, 0
	.long	pe_entry_32			/* AddressOfEntryPoint */
	.long	0x1000				/* BaseOfCode */
	.long	0x1000				/* BaseOfData */
	.long	0				/* ImageBase */
	.long	0x1000, 0x1000			/* section and file alignment */
	.short	0, 0, 0, 0, 0, 0
	.long	0
	.long	_end				/* SizeOfImage: the zero-filled data too */
	.long	0x1000				/* SizeOfHeaders */
	.long	0
	.short	10, 0				/* EFI application */
	.long	0, 0, 0, 0, 0
	.long	6
	.quad	0, 0, 0, 0, 0, 0
optional_end:
	/* One section: the file's bytes, then zeros up to _end. */
	.ascii	".text\0\0\0"
	.long	_end - 0x1000, 0x1000, _edata - 0x1000, 0x1000, 0, 0
	.short	0, 0
	.long	0xE0000020			/* code, read, write, execute */

	.text
	.code32
/*
 * mixed_call_recorder(a1, ..., a8), cdecl: keeps the eight argument words it
 * was handed in mixed_call_seen and returns EFI_NOT_FOUND. Uses only the
 * registers cdecl lets a callee clobber.
 */
	.globl	mixed_call_recorder
	.type	mixed_call_recorder, @function
mixed_call_recorder:
	call	1f
1:	pop	%edx
	lea	mixed_call_seen - 1b(%edx), %edx
	xor	%ecx, %ecx
2:	mov	4(%esp, %ecx, 4), %eax
	mov	%eax, (%edx, %ecx, 4)
	inc	%ecx
	cmp	$8, %ecx
	jb	2b
	mov	$0x8000000E, %eax		/* EFI_NOT_FOUND, 32-bit form */
	ret
	.size	mixed_call_recorder, . - mixed_call_recorder

	.data
	.balign	4
	.globl	mixed_call_seen
mixed_call_seen:
	.skip	32
