/* Layout of velmorn-stub (and of the test applications): a static PIE linked
 * at 0 whose allocated sections start on their own pages after a 4 KiB header
 * area, so that tools/elf2pe.py can give each one a PE section with RVA equal
 * to its ELF address. The dynamic tables go last; the converter drops them. */
SECTIONS
{
  __ImageBase = .;   /* the PE header's place: the run-time load address */
  . = 0x1000;
  .text : ALIGN(0x1000) { *(.text.entry) *(.text .text.*) }
  .rodata : ALIGN(0x1000) { *(.rodata .rodata.*) }
  .data : ALIGN(0x1000) {
    *(.data .data.*) *(.data.rel.ro .data.rel.ro.*) *(.got) *(.got.plt)
    *(.bss .bss.*) *(COMMON)
  }
  __ImageEnd = .;    /* the end of what the image's code and data occupy */
  .rela.dyn : ALIGN(0x1000) { *(.rela.dyn) *(.rela.*) }
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) *(.interp) *(.gnu.version*) }
}
