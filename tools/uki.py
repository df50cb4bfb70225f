#!/usr/bin/python3
"""Assembles a unified kernel image: appends named sections (.kovix, .initrd,
.cmdline, .uname, .osrel, .profile, .dtb, ...) to a PE32+ stub, each at the next
page after the last section with its exact size as VirtualSize, and fixes up
NumberOfSections, SizeOfImage and SizeOfInitializedData. Multi-profile images:
the base sections first, then per profile a .profile section and its sections.

  uki.py --stub S --out O --section .kovix=FILE --text .cmdline="console=ttyS0" \
         [--profile "ID=one" --section .cmdline=FILE ...]...

An input that carries an Authenticode signature loses it (it would not match)."""
import argparse
import struct
import sys
from pathlib import Path

SCN_CNT_INITIALIZED_DATA, SCN_MEM_READ = 0x40, 0x40000000
DIR_SECURITY = 4


class UkiError(Exception):
    pass


def align(v, a):
    return (v + a - 1) // a * a


class Pe:
    """The header fields of a PE32+ image that the assembly touches."""

    def __init__(self, data):
        self.data = bytearray(data)
        d = self.data
        if len(d) < 0x40 or d[:2] != b"MZ":
            raise UkiError("stub is not a PE image (no MZ header)")
        self.pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[self.pe:self.pe + 4] != b"PE\0\0":
            raise UkiError("stub has no PE signature")
        self.nsec = struct.unpack_from("<H", d, self.pe + 6)[0]
        opt_size = struct.unpack_from("<H", d, self.pe + 20)[0]
        self.opt = self.pe + 24
        if struct.unpack_from("<H", d, self.opt)[0] != 0x20B:
            raise UkiError("stub is not PE32+")
        self.section_align, self.file_align = struct.unpack_from("<II", d, self.opt + 32)
        self.size_of_headers = struct.unpack_from("<I", d, self.opt + 60)[0]
        self.ndirs = struct.unpack_from("<I", d, self.opt + 108)[0]
        self.table = self.opt + opt_size
        self.sections = [self._section(i) for i in range(self.nsec)]

    def _section(self, i):
        name, vsize, va, rsize, rptr = struct.unpack_from("<8sIIII", self.data, self.table + 40 * i)
        return dict(name=name.rstrip(b"\0").decode("latin-1"), vsize=vsize, va=va, rsize=rsize, rptr=rptr)

    def drop_signature(self):
        if self.ndirs <= DIR_SECURITY:
            return
        at = self.opt + 112 + 8 * DIR_SECURITY
        off, size = struct.unpack_from("<II", self.data, at)
        if size:
            if off + size != len(self.data):
                raise UkiError("stub's certificate table is not at the end of the file")
            del self.data[off:]
            struct.pack_into("<II", self.data, at, 0, 0)

    def append(self, name, body):
        raw = name.encode("ascii") if name.isascii() else b""
        if not raw or len(raw) > 8 or b"\0" in raw:
            raise UkiError(f"section name {name!r} must be 1 to 8 ASCII characters")
        first_raw = min((s["rptr"] for s in self.sections if s["rsize"]), default=len(self.data))
        end_of_table = self.table + 40 * (len(self.sections) + 1)
        if end_of_table > min(self.size_of_headers, first_raw):
            raise UkiError(f"no room in the stub's headers for section {len(self.sections) + 1} ({name})")
        va = align(max((s["va"] + max(s["vsize"], s["rsize"]) for s in self.sections), default=self.size_of_headers),
                   self.section_align)
        rsize = align(len(body), self.file_align)
        rptr = align(len(self.data), self.file_align) if body else 0
        if body:
            self.data += bytes(rptr - len(self.data)) + body + bytes(rsize - len(body))
        # An empty section still takes a page, so that no two sections share an address.
        vsize = len(body)
        struct.pack_into("<8sIIIIIIHHI", self.data, self.table + 40 * len(self.sections), raw, vsize, va,
                         rsize, rptr, 0, 0, 0, 0, SCN_CNT_INITIALIZED_DATA | SCN_MEM_READ)
        self.sections.append(dict(name=name, vsize=vsize or 1, va=va, rsize=rsize, rptr=rptr))
        struct.pack_into("<H", self.data, self.pe + 6, len(self.sections))
        init = struct.unpack_from("<I", self.data, self.opt + 8)[0]
        struct.pack_into("<I", self.data, self.opt + 8, init + rsize)
        struct.pack_into("<I", self.data, self.opt + 56, align(va + max(len(body), 1), self.section_align))
        struct.pack_into("<I", self.data, self.opt + 64, 0)          # CheckSum: not needed for EFI


def assemble(stub, sections=(), profiles=()):
    """Returns the UKI bytes: stub (bytes) + sections [(name, bytes)] + for each profile
    (profile_text, [(name, bytes)]) a .profile section followed by its sections."""
    pe = Pe(stub)
    pe.drop_signature()
    for name, body in sections:
        pe.append(name, bytes(body))
    for text, secs in profiles:
        pe.append(".profile", text.encode() if isinstance(text, str) else bytes(text))
        for name, body in secs:
            pe.append(name, bytes(body))
    return bytes(pe.data)


def _split(arg, what):
    name, sep, value = arg.partition("=")
    if not sep:
        raise UkiError(f"{what} {arg!r} is not NAME=VALUE")
    return name, value


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--stub", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--section", action="append", dest="items", type=lambda v: ("file", v), metavar="NAME=FILE")
    ap.add_argument("--text", action="append", dest="items", type=lambda v: ("text", v), metavar="NAME=TEXT",
                    help="a section holding TEXT (UTF-8, no terminator)")
    ap.add_argument("--profile", action="append", dest="items", type=lambda v: ("profile", v), metavar="TEXT",
                    help="start a profile: a .profile section with TEXT; later sections belong to it")
    a = ap.parse_args(argv)
    try:
        base, profiles = [], []
        current = base
        for kind, value in a.items or []:
            if kind == "profile":
                profiles.append((value, []))
                current = profiles[-1][1]
                continue
            name, v = _split(value, "--" + ("section" if kind == "file" else "text"))
            current.append((name, Path(v).read_bytes() if kind == "file" else v.encode()))
        out = assemble(Path(a.stub).read_bytes(), base, profiles)
    except (UkiError, OSError) as e:
        print(f"uki.py: {e}", file=sys.stderr)
        return 1
    tmp = Path(a.out + ".tmp")
    tmp.write_bytes(out)
    tmp.replace(a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
