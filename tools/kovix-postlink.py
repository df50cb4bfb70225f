#!/usr/bin/python3
"""Turns the kovix ELF (linked at 0 by kernel-image/kovix.ld, with
--emit-relocs) into the kovix image file and writes the header values that
follow from the link. Refuses a link that would not run at any address: a GOT,
dynamic sections, or any absolute relocation in loaded sections."""

import argparse
import re
import struct
import sys

from elf64 import (PT_DYNAMIC, PT_INTERP, SHF_ALLOC, SHN_UNDEF, SHT_NOBITS, SHT_RELA, SHT_SYMTAB, Elf,
                   ElfError)

PROTECTED_MODE = 0x5000
FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000

# Relocation types whose value does not depend on where the image runs.
POSITION_FREE = {
    0: "R_X86_64_NONE",
    2: "R_X86_64_PC32",
    4: "R_X86_64_PLT32",
    13: "R_X86_64_PC16",
    15: "R_X86_64_PC8",
    24: "R_X86_64_PC64",
}


class LinkError(Exception):
    pass


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def symbol_table(elf):
    """Defined symbols by name; the first definition of a name wins."""
    symbols = {}
    for s in elf.sections:
        if s.type != SHT_SYMTAB:
            continue
        for sym in elf.symbols(s):
            if sym.name and sym.shndx != SHN_UNDEF:
                symbols.setdefault(sym.name, sym.value)
    return symbols


def symbol_lookup(elf):
    symbols = symbol_table(elf)

    def value(name):
        if name not in symbols:
            raise LinkError(f"symbol {name} missing from the link")
        return symbols[name]
    return value


def check_position_free(elf):
    """Every relocation kept by --emit-relocs in a loaded section must be
    PC-relative, and nothing may need a GOT or a dynamic loader."""
    problems = []
    for s in elf.sections:
        if s.size and s.name in (".got", ".got.plt", ".dynamic", ".rela.dyn", ".dynsym", ".interp", ".plt"):
            problems.append(f"section {s.name} in the link")
    for p in elf.segments:
        if p.type in (PT_DYNAMIC, PT_INTERP):
            problems.append("dynamic or interpreter segment in the link")
    seen_rela = False
    for s in elf.sections:
        if s.type != SHT_RELA:
            continue
        target = elf.section(s.info, f"target of {s.name}")
        if not target.flags & SHF_ALLOC:
            continue
        seen_rela = True
        symtab = elf.section(s.link, f"symbol table of {s.name}")
        for r in elf.section_rela(s):
            if r.type in POSITION_FREE:
                continue
            name = elf.symbol(symtab, r.sym).name or "(section)"
            problems.append(f"position-dependent relocation type {r.type} at {r.offset:#x} in {target.name} "
                            f"against {name}{r.addend:+#x}")
    if not seen_rela:
        problems.append("no relocations kept: link with --emit-relocs so they can be checked")
    if problems:
        raise LinkError("kovix must run at any address:\n  " + "\n  ".join(problems))


def loaded_bytes(elf):
    image = bytearray()
    for s in elf.sections:
        if not s.flags & SHF_ALLOC or s.type == SHT_NOBITS or s.size == 0:
            continue
        end = s.addr + s.size
        if len(image) < end:
            image.extend(b"\0" * (end - len(image)))
        image[s.addr:end] = elf.section_bytes(s)
    return image


def image_constants(path):
    values = {}
    if path:
        with open(path) as f:
            for m in re.finditer(r"#define\s+(\w+)\s+\(?(0x[0-9A-Fa-f]+|\d+)", f.read()):
                values[m.group(1)] = int(m.group(2), 0)
    return values


def init_size_for(span, payload_at, payload_length, decompressed, memory):
    """Memory from the load address that a boot-protocol start needs: the
    copy of the image sits at the top of it and is decompressed in place, so
    the output must stay behind the unread input (zstd's in-place margin)
    and, after the segments move, below the code that follows the payload."""
    after_payload = span - payload_at - payload_length
    output = align_up(max(decompressed, memory), 2 << 20)
    margin = 3 * (decompressed >> 17) + (128 << 10) + 64
    need = max(span, output + after_payload, decompressed + margin + after_payload)
    return align_up(need, SECTION_ALIGNMENT)


def put(image, fmt, offset, value):
    struct.pack_into(fmt, image, offset, value)


def build(elf, constants):
    check_position_free(elf)
    sym = symbol_lookup(elf)
    image = loaded_bytes(elf)

    head, etext, data, edata, end = (sym("_head"), sym("_etext"), sym("_data"),
                                     sym("_edata"), sym("_end"))
    payload, payload_end = sym("kovix_payload"), sym("kovix_payload_end")
    if head != PROTECTED_MODE:
        raise LinkError(f"_head at {head:#x}, not {PROTECTED_MODE:#x}")
    if etext % SECTION_ALIGNMENT or data != etext or end % SECTION_ALIGNMENT:
        raise LinkError(".text, .data and the image end must be page aligned and adjacent")
    if payload_end - payload < 4:
        raise LinkError("the payload is empty")

    data_raw = align_up(edata - data, FILE_ALIGNMENT)
    file_size = data + data_raw
    image.extend(b"\0" * (file_size - len(image)))
    del image[file_size:]

    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0":
        raise LinkError("boot sector does not hold the MZ/PE header")
    opt = pe + 24
    nsect = struct.unpack_from("<H", image, pe + 6)[0]
    opt_size = struct.unpack_from("<H", image, pe + 20)[0]
    table = opt + opt_size
    sections = {}
    for i in range(nsect):
        name = image[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode()
        sections[name] = table + 40 * i

    text_size = etext - PROTECTED_MODE
    put(image, "<I", opt + 4, text_size)                                   # SizeOfCode
    put(image, "<I", opt + 8, 0x3000 + 0x1000 + data_raw)                  # SizeOfInitializedData
    put(image, "<I", opt + 16, sym("pe_entry_64"))                         # AddressOfEntryPoint
    put(image, "<I", opt + 56, end)                                        # SizeOfImage
    t = sections[".text"]
    put(image, "<I", t + 8, text_size)
    put(image, "<I", t + 16, text_size)
    d = sections[".data"]
    struct.pack_into("<IIII", image, d + 8, end - data, data, data_raw, data)

    decompressed = struct.unpack_from("<I", image, payload_end - 4)[0]
    memory = constants.get("KERNEL_MEMORY_SIZE", decompressed)
    span = end - PROTECTED_MODE
    hdr = {
        0x1F4: (file_size - PROTECTED_MODE + 15) // 16,                     # syssize
        0x248: payload - PROTECTED_MODE,                                    # payload_offset
        0x24C: payload_end - payload,                                       # payload_length
        0x260: init_size_for(span, payload - PROTECTED_MODE, payload_end - payload,
                             decompressed, memory),                         # init_size
        0x264: sym("handover_entry_32") - PROTECTED_MODE,                   # handover_offset
        0x268: sym("kernel_info") - PROTECTED_MODE,                         # kernel_info_offset
    }
    for offset, value in hdr.items():
        put(image, "<I", offset, value)
    put(image, "<I", sym("kovix_compat") + 4, sym("pe_entry_32"))           # .compat entry point

    if "COMPRESSED_PAYLOAD_SIZE" in constants and constants["COMPRESSED_PAYLOAD_SIZE"] != payload_end - payload:
        raise LinkError("payload.bin and image-constants.h disagree on the payload size")
    if "DECOMPRESSED_IMAGE_SIZE" in constants and constants["DECOMPRESSED_IMAGE_SIZE"] != decompressed:
        raise LinkError("payload trailer and image-constants.h disagree on the decompressed size")
    release = struct.unpack_from("<H", image, 0x20E)[0] + 0x200
    if release != sym("kovix_release"):
        raise LinkError("kernel_version does not point at the release string")
    return bytes(image), hdr


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("elf")
    ap.add_argument("output")
    ap.add_argument("--constants", help="image-constants.h of the payload")
    args = ap.parse_args()
    try:
        with open(args.elf, "rb") as f:
            elf = Elf(f.read())
        image, _ = build(elf, image_constants(args.constants))
    except (LinkError, ElfError, OSError) as e:
        print(f"kovix-postlink: {args.elf}: {e}", file=sys.stderr)
        return 1
    with open(args.output, "wb") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
