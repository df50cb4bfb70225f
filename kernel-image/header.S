/*
 * The first 0x5000 bytes of the kovix file and its kernel_info: the boot
 * sector with the MZ stub, the PE32+ header and the x86 setup header at
 * 0x1F1, the .setup area, and .compat with its entry record and the release
 * string. Values that follow from the link are left 0 here and written by
 * tools/kovix-postlink.py, so no byte of the header needs a relocation.
 */

#ifndef KOVIX_RELEASE
#define KOVIX_RELEASE "0.0.0-kovix"
#endif

	.section .header, "a"
	.globl kovix_header
kovix_header:
	.ascii	"MZ"
	.org	0x38
	.long	0x818223CD
	.org	0x3C
	.long	pe_header - kovix_header		/* e_lfanew */

	.org	0x40
pe_header:
	.ascii	"PE\0\0"
	.short	0x8664					/* Machine: x86-64 */
	.short	4					/* NumberOfSections */
	.long	0					/* TimeDateStamp */
	.long	0					/* PointerToSymbolTable */
	.long	0					/* NumberOfSymbols */
	.short	optional_header_end - optional_header	/* SizeOfOptionalHeader */
	.short	0x206					/* executable, line numbers and debug info stripped */

optional_header:
	.short	0x20B					/* PE32+ */
	.byte	0x02, 0x14				/* linker version */
	.long	0					/* SizeOfCode (post-link) */
	.long	0					/* SizeOfInitializedData (post-link) */
	.long	0					/* SizeOfUninitializedData */
	.long	0					/* AddressOfEntryPoint: pe_entry_64 (post-link) */
	.long	0x5000					/* BaseOfCode */
	.quad	0					/* ImageBase */
	.long	0x1000					/* SectionAlignment */
	.long	0x200					/* FileAlignment */
	.short	0, 0					/* OperatingSystemVersion */
	.short	3, 0					/* ImageVersion: non-zero major = LoadImage road */
	.short	0, 0					/* SubsystemVersion */
	.long	0					/* Win32VersionValue */
	.long	0					/* SizeOfImage (post-link) */
	.long	0x1000					/* SizeOfHeaders */
	.long	0					/* CheckSum */
	.short	10					/* Subsystem: EFI application */
	.short	0x100					/* DllCharacteristics: NX compatible */
	.quad	0, 0, 0, 0				/* stack and heap reserve/commit */
	.long	0					/* LoaderFlags */
	.long	6					/* NumberOfRvaAndSizes */
	.quad	0, 0, 0, 0, 0, 0			/* data directories: all empty */
optional_header_end:

	/* Section table: name, VirtualSize, VirtualAddress, SizeOfRawData,
	   PointerToRawData, relocations, line numbers, counts, characteristics. */
section_table:
	.ascii	".setup\0\0"
	.long	0x3000, 0x1000, 0x3000, 0x1000, 0, 0
	.short	0, 0
	.long	0x40000040				/* initialised data, read */
	.ascii	".compat\0"
	.long	0x1000, 0x4000, 0x1000, 0x4000, 0, 0
	.short	0, 0
	.long	0x40000040
	.ascii	".text\0\0\0"
	.long	0, 0x5000, 0, 0x5000, 0, 0		/* sizes post-link */
	.short	0, 0
	.long	0x60000020				/* code, execute, read */
	.ascii	".data\0\0\0"
	.long	0, 0, 0, 0, 0, 0			/* post-link */
	.short	0, 0
	.long	0xC0000040				/* initialised data, read, write */
section_table_end:

	/* A loader that copies the whole first sector instead of the header
	   hands over a non-zero sentinel (0x1EF) and is caught by it. */
	.org	0x1E0
	.fill	0x11, 1, 0xFF

	.org	0x1F1
	.globl	kovix_setup_header
kovix_setup_header:
	.byte	39					/* setup_sects */
	.short	1					/* root_flags */
	.long	0					/* syssize (post-link) */
	.short	0					/* ram_size */
	.short	0xFFFF					/* vid_mode */
	.short	0					/* root_dev */
	.short	0xAA55					/* boot_flag */
	.byte	0xEB, setup_header_end - 0x202 - kovix_header	/* jump: its displacement is the header length */
	.ascii	"HdrS"					/* header */
	.short	0x020F					/* version */
	.long	0					/* realmode_swtch */
	.short	0x1000					/* start_sys_seg */
	.short	kovix_release - 0x200 - kovix_header	/* kernel_version */
	.byte	0					/* type_of_loader */
	.byte	0x01					/* loadflags: LOADED_HIGH */
	.short	0x8000					/* setup_move_size */
	.long	0x100000				/* code32_start */
	.long	0					/* ramdisk_image */
	.long	0					/* ramdisk_size */
	.long	0					/* bootsect_kludge */
	.short	0x5C00					/* heap_end_ptr */
	.byte	0					/* ext_loader_ver */
	.byte	0					/* ext_loader_type */
	.long	0					/* cmd_line_ptr */
	.long	0x7FFFFFFF				/* initrd_addr_max */
	.long	0x200000				/* kernel_alignment */
	.byte	1					/* relocatable_kernel */
	.byte	21					/* min_alignment: 2 MiB */
	.short	0x7F					/* xloadflags */
	.long	0x7FF					/* cmdline_size */
	.long	0					/* hardware_subarch */
	.quad	0					/* hardware_subarch_data */
	.long	0					/* payload_offset (post-link) */
	.long	0					/* payload_length (post-link) */
	.quad	0					/* setup_data */
	.quad	0x1000000				/* pref_address: KERNEL_LINK_BASE */
	.long	0					/* init_size (post-link) */
	.long	0					/* handover_offset (post-link) */
	.long	0					/* kernel_info_offset (post-link) */
setup_header_end:

	/* The jump at 0x200 lands here. The real-mode setup is not part of
	   this image: a real-mode start stops. */
	.code16
real_mode_stop:
	cli
1:	hlt
	jmp	1b
	.code64

	/* The rest of the header page and .setup are zero. */
	.section .setup, "a"
	.globl	kovix_setup
kovix_setup:
	.byte	0

	/* One record naming the 32-bit PE entry (RVA post-link), then zeros, so
	   a type-0 record ends the list; the release string sits at
	   kernel_version + 0x200. */
	.section .compat, "a"
	.globl	kovix_compat
kovix_compat:
	.byte	1					/* type: entry point for another machine */
	.byte	8					/* size */
	.short	0x014C					/* machine: i386 */
	.long	0					/* entry_point: pe_entry_32 (post-link) */
	.quad	0					/* type 0 ends the list */
	.org	0x500
	.globl	kovix_release
kovix_release:
	.asciz	KOVIX_RELEASE

	/* kernel_info: at 0x5000 + kernel_info_offset, in the read-only data. */
	.section .rodata.kernel_info, "a"
	.balign	16
	.globl	kernel_info
kernel_info:
	.ascii	"KToP"
	.long	16					/* size */
	.long	16					/* size_total */
	.long	0x8000000A				/* setup_type_max: SETUP_INDIRECT | 10 */
