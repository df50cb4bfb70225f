/*
 * Neutral forms of the SEV routines the 32-bit startup head calls; each is
 * replaced when the SEV support lands.
 */
	.text
	.code32

/* Will read the encryption bit's position from CPUID 0x8000001F when SEV is
   active; reports none (0). The same bytes mean the same in 64-bit mode. */
	.globl	read_encryption_bit_position
	.type	read_encryption_bit_position, @function
read_encryption_bit_position:
	xorl	%eax, %eax
	ret
	.size	read_encryption_bit_position, . - read_encryption_bit_position

/* Will check that memory written with the encryption bit reads back: nothing
   to check without SEV. */
	.globl	check_encryption_bit_32
	.type	check_encryption_bit_32, @function
check_encryption_bit_32:
	ret
	.size	check_encryption_bit_32, . - check_encryption_bit_32

/* Will serve CPUID for a SEV-ES guest before long mode: no #VC is raised
   without SEV-ES, so one that arrives halts. */
	.globl	vc_handler_32
	.type	vc_handler_32, @function
vc_handler_32:
1:	hlt
	jmp	1b
	.size	vc_handler_32, . - vc_handler_32
