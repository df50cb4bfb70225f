/* The test application's file is its image: RVA = file offset. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(efi_main)
SECTIONS {
	. = 0;
	.header : { KEEP(*(.header)) . = 0x1000; }
	.text 0x1000 : { *(.text) *(.rodata*) *(.data*) *(.bss*) . = ALIGN(0x1000); }
	_end = .;
	/DISCARD/ : { *(.note*) *(.comment) }
}
