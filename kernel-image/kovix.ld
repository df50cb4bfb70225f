/*
 * kovix: one ELF linked at address 0 whose loaded sections are the image
 * file byte for byte (RVA = file offset). tools/kovix-postlink.py turns it
 * into the file and fills the header values that follow from this layout.
 */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(pe_entry_64)

PHDRS {
	image PT_LOAD FLAGS(7);
}

SECTIONS {
	. = 0;
	/* Boot sector, PE header, setup header: the first page. */
	.header : {
		KEEP(*(.header))
		. = 0x1000;
	} :image

	/* The real-mode setup area. */
	.setup 0x1000 : {
		KEEP(*(.setup))
		. = 0x4000;
	} :image

	.compat 0x4000 : {
		KEEP(*(.compat))
		. = 0x5000;
	} :image

	/* Protected-mode image: startup head, payload, code, read-only data. */
	.text 0x5000 : {
		_head_text = .;
		KEEP(*(.head.text))
		KEEP(*(.payload))
		*(.text .text.*)
		_rodata = .;	/* code ends here: the disassembly checks stop */
		*(.rodata .rodata.*)
		. = ALIGN(0x1000);
		_etext = .;
	} :image

	.data : ALIGN(0x1000) {
		_data = .;
		*(.data .data.*)
		_edata = .;
	} :image

	/* Zero-filled memory, cleared by the handover entries from _bss to
	   _ebss; the page-table area and the top-table page above it are
	   the startup head's and are never cleared by them. */
	.bss (NOLOAD) : ALIGN(0x1000) {
		_bss = .;
		boot_stack = .;
		. += 0x4000;
		boot_stack_end = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(0x1000);
		_ebss = .;
		_pgtable = .;
		. += 32 * 0x1000;
		_top_pgtable = .;
		. += 0x1000;
		_end = .;
	} :image

	/DISCARD/ : {
		*(.note .note.*)
		*(.comment)
		*(.eh_frame .eh_frame_hdr)
		*(.interp)
	}
}

/* GOT, dynamic sections and absolute relocations are refused by
   tools/kovix-postlink.py, which reads the relocations kept by --emit-relocs. */
ASSERT(_head == 0x5000, "kovix: _head must start the protected-mode image")
ASSERT(head_entry_64 == _head + 0x200, "kovix: 64-bit boot entry must be at _head + 0x200")
ASSERT(handover_entry_64 == handover_entry_32 + 0x200, "kovix: handover entries 0x200 apart")
ASSERT(_data == _etext, "kovix: .data follows .text on a page")
