/*
 * The start of the protected-mode image (file offset 0x5000): the
 * boot-protocol entries at _head and _head + 0x200, then the compressed
 * kernel proper exactly as the payload tool wrote it.
 */

#ifndef KOVIX_PAYLOAD
#error "KOVIX_PAYLOAD names the payload file"
#endif

	.section .head.text, "ax"
	.globl	_head
	.globl	head_entry_32
	.globl	head_entry_64

	/* Boot-protocol entries: the startup head is not built yet; until it
	   is, a loader that jumps here stops with interrupts off. */
	.code32
_head:
head_entry_32:
	cli
1:	hlt
	jmp	1b

	.org	0x200
	.code64
head_entry_64:
	cli
1:	hlt
	jmp	1b

	/* Read in place by the unpacker; nothing else lies between the
	   frame's first byte and the size trailer. */
	.section .payload, "a"
	.globl	kovix_payload
	.globl	kovix_payload_end
	.hidden	kovix_payload
	.hidden	kovix_payload_end
kovix_payload:
	.incbin	KOVIX_PAYLOAD
kovix_payload_end:
