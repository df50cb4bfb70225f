/*
 * The compressed kernel proper exactly as the payload tool wrote it (one
 * zstd frame, then the u32 size trailer), in .payload, which the link places
 * right after the startup head. Image build only.
 */

#ifndef KOVIX_PAYLOAD
#error "KOVIX_PAYLOAD names the payload file"
#endif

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
