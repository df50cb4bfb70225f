#!/usr/bin/python3
"""Turns the kovix ELF (linked at 0 by kernel-image/kovix.ld, with
--emit-relocs) into the kovix image file and writes the header values that
follow from the link. Refuses a link that would not run at any address: a GOT,
dynamic sections, or any absolute relocation in loaded sections."""

import argparse
import re
import struct
import sys

PROTECTED_MODE = 0x5000
FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000

SHF_ALLOC = 0x2
SHT_SYMTAB = 2
SHT_RELA = 4
SHT_NOBITS = 8
PT_DYNAMIC = 2
PT_INTERP = 3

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


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise LinkError("not a little-endian ELF64 file")
        self.data = data
        (self.phoff, self.shoff) = struct.unpack_from("<QQ", data, 0x20)
        (self.phentsize, self.phnum, self.shentsize, self.shnum, self.shstrndx) = \
            struct.unpack_from("<HHHHH", data, 0x36)
        self.sections = []
        for i in range(self.shnum):
            f = struct.unpack_from("<IIQQQQIIQQ", data, self.shoff + i * self.shentsize)
            self.sections.append(dict(name_off=f[0], type=f[1], flags=f[2], addr=f[3],
                                      offset=f[4], size=f[5], link=f[6], info=f[7],
                                      entsize=f[9]))
        names = self.sections[self.shstrndx]
        for s in self.sections:
            s["name"] = self._str(names["offset"], s["name_off"])
        self.segments = []
        for i in range(self.phnum):
            p_type = struct.unpack_from("<I", data, self.phoff + i * self.phentsize)[0]
            self.segments.append(p_type)
        self.symbols = {}
        self.symbol_names = []
        for s in self.sections:
            if s["type"] != SHT_SYMTAB:
                continue
            strtab = self.sections[s["link"]]
            for off in range(s["offset"], s["offset"] + s["size"], 24):
                name, info, _other, shndx, value, _size = struct.unpack_from("<IBBHQQ", data, off)
                text = self._str(strtab["offset"], name)
                self.symbol_names.append(text)
                if text and shndx != 0:
                    self.symbols.setdefault(text, value)

    def _str(self, base, off):
        end = self.data.index(b"\0", base + off)
        return self.data[base + off:end].decode()

    def symbol(self, name):
        if name not in self.symbols:
            raise LinkError(f"symbol {name} missing from the link")
        return self.symbols[name]


def check_position_free(elf):
    """Every relocation kept by --emit-relocs in a loaded section must be
    PC-relative, and nothing may need a GOT or a dynamic loader."""
    problems = []
    for s in elf.sections:
        if s["size"] and s["name"] in (".got", ".got.plt", ".dynamic", ".rela.dyn", ".dynsym", ".interp", ".plt"):
            problems.append(f"section {s['name']} in the link")
    for p_type in elf.segments:
        if p_type in (PT_DYNAMIC, PT_INTERP):
            problems.append("dynamic or interpreter segment in the link")
    seen_rela = False
    for s in elf.sections:
        if s["type"] != SHT_RELA:
            continue
        target = elf.sections[s["info"]]
        if not target["flags"] & SHF_ALLOC:
            continue
        seen_rela = True
        symtab = elf.sections[s["link"]]
        strtab = elf.sections[symtab["link"]]
        for off in range(s["offset"], s["offset"] + s["size"], 24):
            r_offset, r_info, r_addend = struct.unpack_from("<QQq", elf.data, off)
            r_type, r_sym = r_info & 0xFFFFFFFF, r_info >> 32
            if r_type in POSITION_FREE:
                continue
            name_off = struct.unpack_from("<I", elf.data, symtab["offset"] + r_sym * 24)[0]
            name = elf._str(strtab["offset"], name_off) or "(section)"
            problems.append(f"position-dependent relocation type {r_type} at {r_offset:#x} in {target['name']} "
                            f"against {name}{r_addend:+#x}")
    if not seen_rela:
        problems.append("no relocations kept: link with --emit-relocs so they can be checked")
    if problems:
        raise LinkError("kovix must run at any address:\n  " + "\n  ".join(problems))


def loaded_bytes(elf):
    image = bytearray()
    for s in elf.sections:
        if not s["flags"] & SHF_ALLOC or s["type"] == SHT_NOBITS or s["size"] == 0:
            continue
        end = s["addr"] + s["size"]
        if len(image) < end:
            image.extend(b"\0" * (end - len(image)))
        image[s["addr"]:end] = elf.data[s["offset"]:s["offset"] + s["size"]]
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
    sym = elf.symbol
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
    with open(args.elf, "rb") as f:
        elf = Elf(f.read())
    try:
        image, _ = build(elf, image_constants(args.constants))
    except LinkError as e:
        print(f"kovix-postlink: {args.elf}: {e}", file=sys.stderr)
        return 1
    with open(args.output, "wb") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
