#!/usr/bin/python3
"""Converts a static position-independent ELF64 (ld.lld -pie --no-dynamic-linker,
linked at 0 with page-aligned sections) into a PE32+ EFI image: one PE section
per allocated ELF section, DIR64 base relocations made from R_X86_64_RELATIVE,
NX-compatible. Any other dynamic relocation, an import or an interpreter fails."""
import argparse
import struct
import sys
from pathlib import Path

from elf64 import (EM_X86_64, ET_DYN, PT_DYNAMIC, PT_INTERP, SHF_ALLOC, SHF_EXECINSTR, SHF_WRITE,
                   SHT_NOBITS, Elf, ElfError)

PAGE = 0x1000
FILE_ALIGN = 0x200
HEADER_ROOM = 0x1000            # SizeOfHeaders: leaves room for the UKI tool's section headers
DEFAULT_IMAGE_BASE = 0x10000000

DT_NEEDED, DT_PLTRELSZ, DT_RELA, DT_RELASZ, DT_RELAENT = 1, 2, 7, 8, 9
DT_REL, DT_RELSZ, DT_TEXTREL, DT_JMPREL, DT_FLAGS, DT_RELRSZ, DT_RELR = 17, 18, 22, 23, 30, 35, 36
DF_TEXTREL = 0x4
R_X86_64_NONE, R_X86_64_RELATIVE = 0, 8

# Sections the dynamic linker would use; the PE image has no use for them.
DYNAMIC_ONLY = {".dynamic", ".dynsym", ".dynstr", ".hash", ".gnu.hash", ".rela.dyn", ".rela.plt",
                ".relr.dyn", ".interp", ".got.plt", ".eh_frame_hdr", ".eh_frame"}

SCN_CNT_CODE, SCN_CNT_INITIALIZED_DATA, SCN_CNT_UNINITIALIZED_DATA = 0x20, 0x40, 0x80
SCN_MEM_DISCARDABLE, SCN_MEM_EXECUTE, SCN_MEM_READ, SCN_MEM_WRITE = 0x02000000, 0x20000000, 0x40000000, 0x80000000

IMAGE_FILE_EXECUTABLE_IMAGE, IMAGE_FILE_LARGE_ADDRESS_AWARE, IMAGE_FILE_DEBUG_STRIPPED = 0x2, 0x20, 0x200
DLL_HIGH_ENTROPY_VA, DLL_DYNAMIC_BASE, DLL_NX_COMPAT = 0x20, 0x40, 0x100
IMAGE_REL_BASED_ABSOLUTE, IMAGE_REL_BASED_DIR64 = 0, 10
DIR_BASERELOC = 5


class ConvertError(Exception):
    pass


def align(v, a):
    return (v + a - 1) & ~(a - 1)


def dynamic_entries(elf):
    """The dynamic array as tag -> [values]; refuses a program interpreter."""
    out = {}
    for p in elf.segments:
        if p.type == PT_INTERP:
            raise ConvertError("ELF asks for a program interpreter (link with --no-dynamic-linker)")
        if p.type == PT_DYNAMIC:
            for tag, val in elf.dynamic(p):
                out.setdefault(tag, []).append(val)
    return out


def relocations(elf):
    """Virtual addresses and addends of the R_X86_64_RELATIVE entries."""
    dyn = dynamic_entries(elf)
    if DT_NEEDED in dyn:
        raise ConvertError("ELF needs shared libraries")
    if DT_TEXTREL in dyn or dyn.get(DT_FLAGS, [0])[0] & DF_TEXTREL:
        raise ConvertError("ELF has relocations in read-only text")
    for tag, what in ((DT_REL, "REL"), (DT_RELR, "RELR")):
        if tag in dyn and (dyn.get(DT_RELSZ if tag == DT_REL else DT_RELRSZ, [0])[0]):
            raise ConvertError(f"ELF has {what} relocations; only RELA R_X86_64_RELATIVE is supported")
    if dyn.get(DT_PLTRELSZ, [0])[0]:
        raise ConvertError("ELF has PLT relocations (calls into shared objects)")
    out = []
    if DT_RELA in dyn:
        size = dyn.get(DT_RELASZ, [0])[0]
        ent = dyn.get(DT_RELAENT, [24])[0]
        table = elf.offset_of(dyn[DT_RELA][0], size) if size else 0
        for r in elf.rela(table, size, ent, "dynamic relocation"):
            if r.type == R_X86_64_NONE:
                continue
            if r.type != R_X86_64_RELATIVE or r.sym != 0:
                raise ConvertError(f"dynamic relocation type {r.type} (symbol {r.sym}) at {r.offset:#x}: "
                                   "only R_X86_64_RELATIVE can become a PE base relocation")
            out.append((r.offset, r.addend))
    return out


def read_elf(elf_bytes):
    elf = Elf(elf_bytes)
    if elf.machine != EM_X86_64:
        raise ConvertError(f"ELF machine {elf.machine} is not x86-64")
    if elf.type != ET_DYN:
        raise ConvertError("ELF is not position independent (type ET_DYN expected; link with -pie)")
    return elf


def characteristics(sec):
    f = sec.flags
    if f & SHF_EXECINSTR:
        if f & SHF_WRITE:
            raise ConvertError(f"section {sec.name} is writable and executable (not NX-compatible)")
        return SCN_CNT_CODE | SCN_MEM_EXECUTE | SCN_MEM_READ
    c = SCN_MEM_READ | (SCN_MEM_WRITE if f & SHF_WRITE else 0)
    return c | (SCN_CNT_UNINITIALIZED_DATA if sec.type == SHT_NOBITS else SCN_CNT_INITIALIZED_DATA)


def base_relocation_table(rvas):
    out = bytearray()
    pages = {}
    for rva in sorted(set(rvas)):
        pages.setdefault(rva & ~(PAGE - 1), []).append(rva & (PAGE - 1))
    for page, offs in sorted(pages.items()):
        entries = [(IMAGE_REL_BASED_DIR64 << 12) | o for o in offs]
        if len(entries) % 2:
            entries.append(IMAGE_REL_BASED_ABSOLUTE << 12)
        out += struct.pack("<II", page, 8 + 2 * len(entries)) + struct.pack(f"<{len(entries)}H", *entries)
    return bytes(out)


def convert(elf_bytes, extra_sections=(), subsystem=10, image_base=DEFAULT_IMAGE_BASE,
            image_version=(0, 0), stack=(0x100000, 0x1000)):
    """Returns the PE image for elf_bytes. extra_sections: (name, bytes) pairs placed as
    read-only data after the ELF's sections (e.g. .sbat)."""
    elf = read_elf(elf_bytes)
    secs = [s for s in elf.sections
            if s.flags & SHF_ALLOC and s.size and s.name not in DYNAMIC_ONLY]
    secs.sort(key=lambda s: s.addr)
    if not secs:
        raise ConvertError("ELF has no allocated sections")
    image = {}                 # rva -> bytearray of initialised contents
    layout = []                # [name, rva, vsize, contents or None, characteristics]
    prev_end = HEADER_ROOM
    for s in secs:
        if len(s.name) > 8:
            raise ConvertError(f"section name {s.name} is longer than 8 bytes")
        if s.addr % PAGE:
            raise ConvertError(f"section {s.name} at {s.addr:#x} is not page-aligned")
        if s.addr < prev_end:
            raise ConvertError(f"section {s.name} at {s.addr:#x} overlaps the headers or the previous section")
        body = None if s.type == SHT_NOBITS else bytearray(elf.section_bytes(s))
        layout.append([s.name, s.addr, s.size, body, characteristics(s)])
        prev_end = align(s.addr + s.size, PAGE)
    if not (prev_end > elf.entry >= HEADER_ROOM):
        raise ConvertError(f"entry point {elf.entry:#x} is outside the image")

    relocs = relocations(elf)
    for vaddr, addend in relocs:
        for name, rva, size, body, _ in layout:
            if rva <= vaddr and vaddr + 8 <= rva + size:
                if body is None:
                    raise ConvertError(f"relocation at {vaddr:#x} lies in zero-filled {name}")
                struct.pack_into("<Q", body, vaddr - rva, (image_base + addend) & (2**64 - 1))
                break
        else:
            raise ConvertError(f"relocation at {vaddr:#x} is outside every section")

    rva = prev_end
    for name, data in extra_sections:
        if len(name) > 8:
            raise ConvertError(f"section name {name} is longer than 8 bytes")
        layout.append([name, rva, len(data), bytearray(data), SCN_CNT_INITIALIZED_DATA | SCN_MEM_READ])
        rva = align(rva + len(data), PAGE)
    reloc = base_relocation_table([v for v, _ in relocs])
    if not reloc:
        # An empty but present table still says "relocatable" to loaders that look.
        reloc = struct.pack("<II", 0, 8)
    reloc_rva = rva
    layout.append([".reloc", rva, len(reloc), bytearray(reloc),
                   SCN_CNT_INITIALIZED_DATA | SCN_MEM_DISCARDABLE | SCN_MEM_READ])
    size_of_image = align(rva + len(reloc), PAGE)

    n = len(layout)
    pe_off = 0x40
    opt_size = 240
    table_off = pe_off + 24 + opt_size
    if table_off + 40 * n > HEADER_ROOM:
        raise ConvertError("too many sections for the header area")
    out = bytearray(HEADER_ROOM)
    out[0:2] = b"MZ"
    struct.pack_into("<I", out, 0x3C, pe_off)
    headers = bytearray()
    size_code = size_init = size_uninit = 0
    base_of_code = 0
    for name, srva, vsize, body, ch in layout:
        raw_ptr = len(out) if body else 0
        raw_size = align(len(body), FILE_ALIGN) if body else 0
        if body:
            out += body + bytes(raw_size - len(body))
        if ch & SCN_CNT_CODE:
            size_code += align(vsize, FILE_ALIGN)
            base_of_code = base_of_code or srva
        elif ch & SCN_CNT_UNINITIALIZED_DATA:
            size_uninit += align(vsize, FILE_ALIGN)
        else:
            size_init += align(vsize, FILE_ALIGN)
        headers += struct.pack("<8sIIIIIIHHI", name.encode(), vsize, srva, raw_size, raw_ptr, 0, 0, 0, 0, ch)
    coff = struct.pack("<4sHHIIIHH", b"PE\0\0", 0x8664, n, 0, 0, 0, opt_size,
                       IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LARGE_ADDRESS_AWARE | IMAGE_FILE_DEBUG_STRIPPED)
    dirs = [(0, 0)] * 16
    dirs[DIR_BASERELOC] = (reloc_rva, len(reloc))
    opt = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", 0x20B, 0, 0, size_code, size_init, size_uninit,
                      elf.entry, base_of_code, image_base, PAGE, FILE_ALIGN, 0, 0,
                      image_version[0], image_version[1], 0, 0, 0, size_of_image, HEADER_ROOM, 0,
                      subsystem, DLL_HIGH_ENTROPY_VA | DLL_DYNAMIC_BASE | DLL_NX_COMPAT,
                      stack[0], stack[1], 0x100000, 0x1000, 0, 16)
    opt += b"".join(struct.pack("<II", *d) for d in dirs)
    assert len(opt) == opt_size
    out[pe_off:pe_off + 24 + opt_size] = coff + opt
    out[table_off:table_off + len(headers)] = headers
    return bytes(out)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("elf")
    ap.add_argument("out")
    ap.add_argument("--section", action="append", default=[], metavar="NAME=FILE",
                    help="add a read-only data section with FILE's bytes after the ELF's sections")
    ap.add_argument("--subsystem", type=int, default=10)
    ap.add_argument("--image-version", default="0.0", help="MAJOR.MINOR for the optional header")
    ap.add_argument("--image-base", type=lambda v: int(v, 0), default=DEFAULT_IMAGE_BASE)
    a = ap.parse_args(argv)
    extra = []
    for arg in a.section:
        name, _, path = arg.partition("=")
        extra.append((name, Path(path).read_bytes()))
    major, _, minor = a.image_version.partition(".")
    try:
        pe = convert(Path(a.elf).read_bytes(), extra, a.subsystem, a.image_base, (int(major), int(minor or 0)))
    except (ConvertError, ElfError) as e:
        print(f"elf2pe: {a.elf}: {e}", file=sys.stderr)
        return 1
    tmp = Path(a.out + ".tmp")
    tmp.write_bytes(pe)
    tmp.replace(a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
