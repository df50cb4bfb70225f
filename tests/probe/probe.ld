/* The probe kernel: linked like a real x86-64 kernel proper, physical 16 MiB
 * and virtual 0xffffffff81000000, one 2 MiB-aligned LOAD segment per kind of
 * memory so the unpacker's segment moves and both code ranges are exercised. */
PROBE_PHYS_BASE = 0x1000000;
PROBE_VIRT_MAP = 0xffffffff80000000;

ENTRY(probe_entry_phys)

PHDRS {
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  init PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS {
  . = PROBE_VIRT_MAP + PROBE_PHYS_BASE;
  _text = .;
  .text : AT(ADDR(.text) - PROBE_VIRT_MAP) {
    *(.head.text)
    *(.text .text.*)
  } :text
  _etext = .;

  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - PROBE_VIRT_MAP) {
    *(.rodata .rodata.*)
    *(.data.rel.ro .data.rel.ro.*)
  } :rodata

  . = ALIGN(0x200000);
  .init.text : AT(ADDR(.init.text) - PROBE_VIRT_MAP) {
    *(.init.text .init.text.*)
  } :init

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - PROBE_VIRT_MAP) {
    *(.data .data.*)
  } :data
  .bss (NOLOAD) : AT(ADDR(.bss) - PROBE_VIRT_MAP) {
    . = ALIGN(4096);
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4096);
    __bss_end = .;
  } :data
  _end = .;

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}

probe_entry_phys = probe_entry - PROBE_VIRT_MAP;
