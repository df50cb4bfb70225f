/* Ballast for the big probe variant (mk/kovix-big.mk): megabytes of
 * pseudo-random bytes in their own read-only section, so that unpacking the
 * kernel proper takes seconds and a test can interrupt the unpack. */
	.section .rodata.big_blob, "a"
	.balign	4096
	.globl	probe_big_blob
probe_big_blob:
	.incbin	PROBE_BIG_BLOB_FILE
	.globl	probe_big_blob_end
probe_big_blob_end:
	.section .note.GNU-stack, "", @progbits
