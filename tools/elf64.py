"""The ELF reader of the host tools: a little-endian ELF64 file's header,
program and section headers, section names, symbols, RELA entries and dynamic
array. Every read goes through one view that never reads past the end of the
bytes; a malformed file raises ElfError saying what could not be read.
What a tool does with the file (which types and layouts it accepts) is the
tool's own business."""
import struct
from collections import namedtuple

ET_EXEC, ET_DYN = 2, 3
EM_X86_64 = 62
PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
PF_X = 1
SHT_SYMTAB, SHT_RELA, SHT_NOBITS = 2, 4, 8
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 1, 2, 4
SHN_UNDEF = 0
DT_NULL = 0

EHDR = "<16sHHIQQQIHHHHHH"
PHDR = "<IIQQQQQQ"
SHDR = "<IIQQQQIIQQ"
SYM = "<IBBHQQ"
RELA = "<QQq"
DYN = "<qQ"
RELA_SIZE = struct.calcsize(RELA)
SYM_SIZE = struct.calcsize(SYM)

Segment = namedtuple("Segment", "type flags offset vaddr paddr filesz memsz align")
Section = namedtuple("Section", "index name type flags addr offset size link info addralign entsize")
Symbol = namedtuple("Symbol", "name info other shndx value size")
Rela = namedtuple("Rela", "offset type sym addend")


class ElfError(Exception):
    """The bytes are not an ELF64 file this reader can read."""


class View:
    """Bytes that are read only inside their bounds."""

    def __init__(self, data):
        self.data = data

    def check(self, offset, size, what):
        if offset < 0 or size < 0 or offset + size > len(self.data):
            raise ElfError(f"{what} at {offset:#x} (size {size:#x}) runs past the end of the "
                           f"file ({len(self.data):#x} bytes)")

    def unpack(self, fmt, offset, what):
        self.check(offset, struct.calcsize(fmt), what)
        return struct.unpack_from(fmt, self.data, offset)

    def bytes(self, offset, size, what):
        self.check(offset, size, what)
        return bytes(self.data[offset:offset + size])

    def string(self, start, end, offset, what):
        """The NUL-terminated text at start + offset that must end before end."""
        end = min(end, len(self.data))
        at = start + offset
        nul = self.data.find(b"\0", at, end) if 0 <= at < end else -1
        if nul < 0:
            raise ElfError(f"{what} at {at:#x} is not a NUL-terminated string inside its table")
        try:
            return self.data[at:nul].decode()
        except UnicodeDecodeError:
            raise ElfError(f"{what} at {at:#x} is not UTF-8 text") from None


class Elf:
    """One ELF64 file: .entry, .type, .machine, .segments, .sections (with names)."""

    def __init__(self, data):
        if len(data) < struct.calcsize(EHDR) or data[:4] != b"\x7fELF":
            raise ElfError("not an ELF file")
        if data[4] != 2 or data[5] != 1:
            raise ElfError("not a little-endian ELF64 file")
        self.view = View(data)
        self.data = data
        (_, self.type, self.machine, _, self.entry, phoff, shoff, _, _, phentsize, phnum,
         shentsize, shnum, shstrndx) = self.view.unpack(EHDR, 0, "ELF header")
        self.segments = [Segment(*self.view.unpack(PHDR, phoff + i * phentsize, f"program header {i}"))
                         for i in range(self._count(phnum, phentsize, PHDR, "program"))]
        if shoff and shnum == 0:
            raise ElfError("extended section numbering (e_shnum 0) is not supported")
        raw = [self.view.unpack(SHDR, shoff + i * shentsize, f"section header {i}")
               for i in range(self._count(shnum, shentsize, SHDR, "section") if shoff else 0)]
        self.sections = [Section(i, self._section_name(raw, shstrndx, s[0]), *s[1:])
                         for i, s in enumerate(raw)]

    @staticmethod
    def _count(n, entsize, fmt, what):
        if n and entsize < struct.calcsize(fmt):
            raise ElfError(f"{what} header size {entsize} is below {struct.calcsize(fmt)}")
        return n

    def _section_name(self, raw, shstrndx, name_off):
        if shstrndx == SHN_UNDEF:
            return ""
        if shstrndx >= len(raw):
            raise ElfError(f"section name table {shstrndx} is not among the {len(raw)} sections")
        table = raw[shstrndx]
        return self.view.string(table[4], table[4] + table[5], name_off, "section name")

    def section(self, index, what="section"):
        if not 0 <= index < len(self.sections):
            raise ElfError(f"{what} {index} is not among the {len(self.sections)} sections")
        return self.sections[index]

    def loads(self):
        return [p for p in self.segments if p.type == PT_LOAD]

    def section_bytes(self, sec):
        return self.view.bytes(sec.offset, sec.size, f"section {sec.name or sec.index}")

    def offset_of(self, vaddr, size):
        """File offset of size bytes at vaddr, inside one loaded section with file contents."""
        for s in self.sections:
            if (s.flags & SHF_ALLOC and s.type != SHT_NOBITS and s.addr <= vaddr
                    and vaddr + size <= s.addr + s.size):
                self.view.check(s.offset + vaddr - s.addr, size, f"contents of {s.name}")
                return s.offset + vaddr - s.addr
        raise ElfError(f"address {vaddr:#x} is not in the file")

    def symbols(self, symtab):
        """Every entry of a symbol table, named from the string table it links."""
        if symtab.size % SYM_SIZE:
            raise ElfError(f"symbol table {symtab.name} of {symtab.size:#x} bytes is not a whole "
                           "number of entries")
        self.view.check(symtab.offset, symtab.size, f"symbol table {symtab.name}")
        strtab = self._strtab(symtab)
        return [self._symbol(symtab, strtab, i) for i in range(symtab.size // SYM_SIZE)]

    def symbol(self, symtab, index):
        """Entry index of a symbol table."""
        if not 0 <= index < symtab.size // SYM_SIZE:
            raise ElfError(f"symbol {index} is not in {symtab.name} "
                           f"({symtab.size // SYM_SIZE} entries)")
        return self._symbol(symtab, self._strtab(symtab), index)

    def _strtab(self, symtab):
        return self.section(symtab.link, f"string table of {symtab.name}")

    def _symbol(self, symtab, strtab, i):
        name, info, other, shndx, value, size = self.view.unpack(
            SYM, symtab.offset + i * SYM_SIZE, f"symbol {i} of {symtab.name}")
        text = self.view.string(strtab.offset, strtab.offset + strtab.size, name, "symbol name")
        return Symbol(text, info, other, shndx, value, size)

    def rela(self, offset, size, entsize=RELA_SIZE, what="relocation"):
        """The RELA entries of size bytes at file offset, entsize bytes apart."""
        if entsize < RELA_SIZE:
            raise ElfError(f"{what} entry size {entsize} is below {RELA_SIZE}")
        if size % entsize:
            raise ElfError(f"{what} table of {size:#x} bytes is not a whole number of entries")
        self.view.check(offset, size, f"{what} table")
        out = []
        for i in range(size // entsize):
            r_offset, r_info, r_addend = self.view.unpack(RELA, offset + i * entsize, f"{what} {i}")
            out.append(Rela(r_offset, r_info & 0xFFFFFFFF, r_info >> 32, r_addend))
        return out

    def section_rela(self, sec):
        return self.rela(sec.offset, sec.size, RELA_SIZE, f"relocation of {sec.name or sec.index}")

    def dynamic(self, segment):
        """(tag, value) of a dynamic segment's entries up to DT_NULL."""
        out = []
        for i in range(segment.filesz // struct.calcsize(DYN)):
            tag, val = self.view.unpack(DYN, segment.offset + i * struct.calcsize(DYN),
                                        f"dynamic entry {i}")
            if tag == DT_NULL:
                break
            out.append((tag, val))
        return out
