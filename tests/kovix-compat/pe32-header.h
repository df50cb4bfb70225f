/*
 * The headers of a 32-bit EFI application whose file is its image: linked
 * at 0 (RVA = file offset), one section from 0x1000 holding everything, no
 * relocations. Used at the start of a section that the link places at 0.
 *   entry      AddressOfEntryPoint
 *   file_end   end of the file's bytes (SizeOfCode, SizeOfRawData)
 *   image_end  end of the image in memory (SizeOfImage); the loader zero-fills
 *              from file_end to there
 */
.macro pe32_efi_header entry, file_end, image_end
	.ascii	"MZ"
	.org	0x3C
	.long	.Lpe_header
	.org	0x40
.Lpe_header:
	.ascii	"PE\0\0"
	.short	0x014C				/* i386 */
	.short	1
	.long	0, 0, 0
	.short	.Loptional_end - .Loptional
	.short	0x0102				/* executable, 32-bit machine */
.Loptional:
	.short	0x10B				/* PE32 */
	.byte	0, 0
	.long	\file_end - 0x1000		/* SizeOfCode */
	.long	0, 0
	.long	\entry				/* AddressOfEntryPoint */
	.long	0x1000				/* BaseOfCode */
	.long	0x1000				/* BaseOfData */
	.long	0				/* ImageBase */
	.long	0x1000, 0x1000			/* section and file alignment */
	.short	0, 0, 0, 0, 0, 0
	.long	0
	.long	\image_end			/* SizeOfImage */
	.long	0x1000				/* SizeOfHeaders */
	.long	0
	.short	10, 0				/* EFI application */
	.long	0, 0, 0, 0, 0
	.long	6
	.quad	0, 0, 0, 0, 0, 0
.Loptional_end:
	.ascii	".text\0\0\0"
	.long	\image_end - 0x1000, 0x1000, \file_end - 0x1000, 0x1000, 0, 0
	.short	0, 0
	.long	0xE0000020			/* code, read, write, execute */
.endm
