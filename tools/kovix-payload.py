#!/usr/bin/python3
"""Turns a kernel proper ELF into the payload kovix carries and the image
constants kovix is built with (layout and derivations: tools/README).

usage: kovix-payload.py KERNEL.elf OUTDIR [--level N] [--mapping-limit N]
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

from elf64 import EM_X86_64, ET_EXEC, PF_X, SHF_ALLOC, SHT_RELA, Elf, ElfError

MiB2 = 0x200000
PAGE = 0x1000
KERNEL_MAP = 0xFFFFFFFF80000000
MAX_WINDOW = 1 << 27

R_X86_64_NONE, R_X86_64_64, R_X86_64_PC32, R_X86_64_PLT32 = 0, 1, 2, 4
R_X86_64_32, R_X86_64_32S = 10, 11
R_X86_64_PC16, R_X86_64_PC8, R_X86_64_PC64 = 13, 15, 24
PC_RELATIVE = {R_X86_64_NONE, R_X86_64_PC32, R_X86_64_PLT32, R_X86_64_PC16, R_X86_64_PC8,
               R_X86_64_PC64}


class PayloadError(Exception):
    pass


def align_up(v, a):
    return (v + a - 1) // a * a


def read_elf(data):
    elf = Elf(data)
    if elf.machine != EM_X86_64:
        raise PayloadError("not an x86-64 ELF file")
    if elf.type != ET_EXEC:
        raise PayloadError("not an executable (ET_EXEC) ELF file")
    return elf


def relocations(elf):
    """Yields (type, site, target) for relocations of loaded sections."""
    for sec in elf.sections:
        if sec.type != SHT_RELA:
            continue
        if sec.info >= len(elf.sections) or sec.link >= len(elf.sections):
            raise PayloadError("relocation section with bad links")
        if not elf.sections[sec.info].flags & SHF_ALLOC:
            continue
        symtab = elf.sections[sec.link]
        for r in elf.section_rela(sec):
            target = (elf.symbol(symtab, r.sym).value + r.addend) & (2**64 - 1)
            yield r.type, r.offset, target


def layout(elf, mapping_limit):
    """Checks the segment layout and derives the link facts from it."""
    loads = elf.loads()
    if not loads:
        raise PayloadError("no LOAD segments")
    for p in loads:
        if p.align % MiB2:
            raise PayloadError("LOAD segment at 0x%x is not 2 MiB aligned (p_align 0x%x)"
                               % (p.paddr, p.align))
    for p in loads:
        if p.offset + p.filesz > len(elf.data):
            raise PayloadError("LOAD segment runs past the end of the file")
        if p.vaddr - p.paddr != KERNEL_MAP:
            raise PayloadError("LOAD segment at 0x%x: virtual address 0x%x is not 0x%x + physical"
                               % (p.paddr, p.vaddr, KERNEL_MAP))
    # The memory each segment occupies, zero-filled tail included: the
    # unpacker refuses segments that claim the same bytes.
    claims = sorted((p.paddr, p.paddr + max(p.filesz, p.memsz)) for p in loads
                    if max(p.filesz, p.memsz))
    for (start, end), (next_start, _) in zip(claims, claims[1:]):
        if next_start < end:
            raise PayloadError("LOAD segments at 0x%x and 0x%x overlap" % (start, next_start))
    base = min(p.paddr for p in loads)
    if base % MiB2:
        raise PayloadError("lowest physical address 0x%x is not 2 MiB aligned" % base)
    memory = align_up(max(p.paddr + p.memsz for p in loads) - base, PAGE)
    span = align_up(max(p.paddr + p.filesz for p in loads) - base, PAGE)
    code = [p for p in loads if p.flags & PF_X]
    if not code or code[0].paddr != base:
        raise PayloadError("the first executable LOAD segment must start at the link base")
    text = align_up(code[0].paddr + code[0].memsz - base, PAGE)
    init_off, init_size = 0, 0
    if len(code) > 1:
        init_off, init_size = code[1].paddr - base, align_up(code[1].memsz, PAGE)
    if len(code) > 2:
        raise PayloadError("more than two executable LOAD segments")
    entry = elf.entry
    if entry >= KERNEL_MAP:
        entry -= KERNEL_MAP
    # Inside the bytes the segment brings: the unpacker leaves the rest as it was.
    if not any(p.paddr <= entry < p.paddr + p.filesz for p in code):
        raise PayloadError("entry 0x%x is not inside an executable LOAD segment" % elf.entry)
    if base + memory > mapping_limit:
        raise PayloadError("the image ends above the kernel mapping limit")
    return dict(base=base, memory=memory, span=span, text=text, init_off=init_off,
                init_size=init_size, entry=entry)


def relocation_sites(elf, facts):
    vbase = KERNEL_MAP + facts["base"]
    vend = vbase + facts["memory"]
    sites = {4: set(), 8: set()}
    # Without the link's relocations the lists would be empty, and the kernel
    # would boot only where it was linked: every randomised placement would
    # leave its absolute addresses pointing at the link-time image.
    if not any(sec.type == SHT_RELA and sec.info < len(elf.sections)
               and elf.sections[sec.info].flags & SHF_ALLOC for sec in elf.sections):
        raise PayloadError("the kernel proper carries no relocations: link it with --emit-relocs")
    for rtype, site, target in relocations(elf):
        if rtype in PC_RELATIVE:
            continue
        if rtype not in (R_X86_64_32, R_X86_64_32S, R_X86_64_64):
            raise PayloadError("relocation type %d at 0x%x cannot be carried" % (rtype, site))
        # Only addresses inside the image move with it; absolute values stay.
        if not vbase <= target <= vend:
            continue
        width = 8 if rtype == R_X86_64_64 else 4
        if not vbase <= site or site + width > vbase + facts["span"]:
            raise PayloadError("relocation site 0x%x lies outside the loaded image" % site)
        if site in sites[4] or site in sites[8]:
            raise PayloadError("two relocations at 0x%x" % site)
        sites[width].add(site)
    return sorted(sites[4]), sorted(sites[8])


def sext32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def entry_bias(vbase):
    """What turns a list word back into a buffer offset: buffer + bias + sext32(word)."""
    return -sext32(vbase) & (2**64 - 1)


def relocation_tail(sites32, sites64):
    words = [0] + [s & 0xFFFFFFFF for s in reversed(sites64)]
    words += [0] + [s & 0xFFFFFFFF for s in reversed(sites32)]
    for w, s in zip(words, [None] + sites64[::-1] + [None] + sites32[::-1]):
        if s is not None and w == 0:
            raise PayloadError("relocation site 0x%x has a zero low word" % s)
    return struct.pack("<%dI" % len(words), *words)


def check_moves(elf, facts, elf_size):
    """The unpacker moves segments in table order inside one buffer: no move
    may overwrite bytes a later move or the relocation lists still need."""
    loads = elf.loads()
    for i, p in enumerate(loads):
        d0 = p.paddr - facts["base"]
        d1 = d0 + p.filesz
        for q in loads[i + 1:]:
            if q.filesz and p.filesz and d0 < q.offset + q.filesz and q.offset < d1:
                raise PayloadError("moving the segment at 0x%x overwrites a later segment"
                                   % p.paddr)
        if p.filesz and d1 > elf_size:
            raise PayloadError("moving the segment at 0x%x overwrites the relocation lists"
                               % p.paddr)


def check_frame(frame):
    """One zstd frame: checksum, no content size, window <= 2^27."""
    if len(frame) < 6 or struct.unpack_from("<I", frame)[0] != 0xFD2FB528:
        raise PayloadError("compressor output is not a zstd frame")
    fhd = frame[4]
    if fhd >> 6 or fhd & 0x20:
        raise PayloadError("zstd frame carries a content size")
    if not fhd & 0x04:
        raise PayloadError("zstd frame has no content checksum")
    if fhd & 0x03:
        raise PayloadError("zstd frame names a dictionary")
    wd = frame[5]
    wlog = 10 + (wd >> 3)
    window = (1 << wlog) + ((1 << wlog) // 8) * (wd & 7)
    if window > MAX_WINDOW:
        raise PayloadError("zstd window 0x%x is above 2^27" % window)
    pos = 6
    while True:
        if pos + 3 > len(frame):
            raise PayloadError("zstd frame is truncated")
        bh = frame[pos] | frame[pos + 1] << 8 | frame[pos + 2] << 16
        last, btype, bsize = bh & 1, (bh >> 1) & 3, bh >> 3
        if btype == 3:
            raise PayloadError("zstd frame has a reserved block type")
        pos += 3 + (1 if btype == 1 else bsize)
        if last:
            break
    pos += 4
    if pos != len(frame):
        raise PayloadError("compressor output is not exactly one zstd frame")
    return window


def compress(image, level, zstd="zstd"):
    args = [zstd, "-q", "-c", "--check", "--no-content-size", "-%d" % level]
    if level > 19:
        args.insert(1, "--ultra")
    frame = subprocess.run(args, input=image, stdout=subprocess.PIPE, check=True).stdout
    check_frame(frame)
    back = subprocess.run([zstd, "-q", "-d", "-c"], input=frame, stdout=subprocess.PIPE,
                          check=True).stdout
    if back != image:
        raise PayloadError("zstd round trip differs")
    return frame


def strip(path, objcopy):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "stripped.elf")
        subprocess.run([objcopy, "--strip-all", path, out], check=True)
        with open(out, "rb") as f:
            return bytearray(f.read())


def build(elf_path, level=19, mapping_limit=0x40000000, objcopy="llvm-objcopy-19", zstd="zstd"):
    """Returns (payload bytes, decompressed image, constants dict, sites32, sites64)."""
    with open(elf_path, "rb") as f:
        elf = read_elf(f.read())
    facts = layout(elf, mapping_limit)
    sites32, sites64 = relocation_sites(elf, facts)
    stripped = strip(elf_path, objcopy)
    selfcheck = read_elf(bytes(stripped))
    if [p for p in selfcheck.loads()] != elf.loads():
        raise PayloadError("stripping changed the LOAD segments")
    struct.pack_into("<Q", stripped, 0x18, facts["entry"])
    body = bytes(stripped) + b"\0" * (align_up(len(stripped), 8) - len(stripped))
    check_moves(elf, facts, len(body))
    image = body + relocation_tail(sites32, sites64)
    frame = compress(image, level, zstd)
    payload = frame + struct.pack("<I", len(image))
    output = align_up(max(len(image), facts["memory"]), MiB2)
    base = facts["base"]
    if output > mapping_limit - base:
        raise PayloadError("kernel output size 0x%x exceeds the virtual span 0x%x"
                           % (output, mapping_limit - base))
    consts = {
        "KERNEL_LINK_BASE": base,
        "KERNEL_VIRTUAL_BASE": KERNEL_MAP + base,
        "KERNEL_ENTRY_OFFSET": facts["entry"] - base,
        "COMPRESSED_PAYLOAD_SIZE": len(payload),
        "DECOMPRESSED_IMAGE_SIZE": len(image),
        "KERNEL_MEMORY_SIZE": facts["memory"],
        "KERNEL_OUTPUT_SIZE": output,
        "RELOCATION_TARGET_SPAN": facts["span"],
        "RELOCATION_ENTRY_BIAS": entry_bias(KERNEL_MAP + base),
        "KERNEL_MAPPING_LIMIT": mapping_limit,
        "KERNEL_VIRTUAL_SPAN": mapping_limit - base,
        "KERNEL_TEXT_WINDOW_SIZE": facts["text"],
        "KERNEL_INIT_TEXT_OFFSET": facts["init_off"],
        "KERNEL_INIT_TEXT_SIZE": facts["init_size"],
        "KERNEL_RELOCATIONS_32": len(sites32),
        "KERNEL_RELOCATIONS_64": len(sites64),
    }
    return payload, image, consts, sites32, sites64


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf")
    ap.add_argument("outdir")
    ap.add_argument("--level", type=int, default=19)
    ap.add_argument("--mapping-limit", type=lambda s: int(s, 0), default=0x40000000)
    ap.add_argument("--objcopy", default="llvm-objcopy-19")
    ap.add_argument("--zstd", default="zstd")
    a = ap.parse_args(argv)
    try:
        payload, image, consts, s32, s64 = build(a.elf, a.level, a.mapping_limit, a.objcopy,
                                                 a.zstd)
    except (PayloadError, ElfError, OSError, subprocess.CalledProcessError) as e:
        print("kovix-payload: %s: %s" % (a.elf, e), file=sys.stderr)
        return 1
    os.makedirs(a.outdir, exist_ok=True)
    header = ["/* Generated by tools/kovix-payload.py from %s; do not edit. */"
              % os.path.basename(a.elf), "#pragma once"]
    header += ["#define %s 0x%x" % kv for kv in consts.items()]
    script = ["/* Generated by tools/kovix-payload.py; do not edit. */"]
    script += ["%s = 0x%x;" % kv for kv in consts.items()]
    write_atomic(os.path.join(a.outdir, "kernel-proper.bin"), image)
    write_atomic(os.path.join(a.outdir, "relocs.txt"),
                 ("".join("32 0x%x\n" % s for s in s32) + "".join("64 0x%x\n" % s for s in s64))
                 .encode())
    write_atomic(os.path.join(a.outdir, "image-constants.ld"), ("\n".join(script) + "\n").encode())
    write_atomic(os.path.join(a.outdir, "image-constants.h"), ("\n".join(header) + "\n").encode())
    write_atomic(os.path.join(a.outdir, "payload.bin"), payload)
    return 0


if __name__ == "__main__":
    sys.exit(main())
