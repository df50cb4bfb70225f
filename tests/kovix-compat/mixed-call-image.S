/*
 * The PE32 header and the 32-bit callee of the mixed-call test application:
 * 32-bit firmware starts the image at kovix's own pe_entry_32 (linked in from
 * entry.S), and mixed-call.cpp then calls mixed_call_recorder through kovix's
 * trampoline. The image is linked at 0 (RVA = file offset) and needs no
 * relocation: its code finds itself by call/pop or RIP-relative addressing.
 */

#include "pe32-header.inc"

	.section .header, "a"
	pe32_efi_header pe_entry_32, _edata, _end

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
