/* The mixed-call test application: its file is its image (RVA = file
   offset) from 0 to _edata, zero-filled memory from there to _end. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(pe_entry_32)
SECTIONS {
	. = 0;
	.header : { KEEP(*(.header)) . = 0x1000; }
	.text 0x1000 : {
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
		. = ALIGN(0x1000);
		_edata = .;
	}
	/* What the handover entry would clear; the PE loader zero-fills it. */
	.bss (NOLOAD) : ALIGN(0x1000) {
		_bss = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(0x1000);
		_ebss = .;
	}
	_end = .;
	/DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) }
}
