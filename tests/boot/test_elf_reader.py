"""tools/elf64.py, the ELF reader the host tools share: the build's own links
read back as llvm-readobj reads them, malformed files that each end in
ElfError, and the tools reporting such a file with a message and a failing
status instead of a traceback or a silently wrong image."""
import json
import re
import struct
import subprocess

import pytest

import elf64
import harness

MASK64 = (1 << 64) - 1
STT_SECTION = 3


def readobj(path):
    out = subprocess.run(["llvm-readobj-19", "--elf-output-style=JSON", "--sections", "--program-headers",
                          "--symbols", "--relocations", "--dynamic-table", str(path)],
                         stdout=subprocess.PIPE, check=True).stdout
    return json.loads(out)[0]


@pytest.mark.parametrize("rel", ["probe/probe.elf", "kovix/kovix.elf", "stub/velmorn-stub.elf"])
def test_reader_agrees_with_readobj(rel):
    path = harness.built(rel)
    elf, ref = elf64.Elf(path.read_bytes()), readobj(path)
    assert [(s.name, s.type, s.flags, s.addr, s.offset, s.size, s.link, s.info) for s in elf.sections] == [
        (s["Name"]["Name"], s["Type"]["Value"], s["Flags"]["Value"], s["Address"], s["Offset"], s["Size"],
         s["Link"], s["Info"]) for s in (x["Section"] for x in ref["Sections"])]
    assert [(p.type, p.flags, p.offset, p.vaddr, p.paddr, p.filesz, p.memsz, p.align) for p in elf.segments] == [
        (p["Type"]["Value"], p["Flags"]["Value"], p["Offset"], p["VirtualAddress"], p["PhysicalAddress"],
         p["FileSize"], p["MemSize"], p["Alignment"]) for p in (x["ProgramHeader"] for x in ref["ProgramHeaders"])]
    symtab = next(s for s in elf.sections if s.type == elf64.SHT_SYMTAB)
    # llvm-readobj names a section's symbol after the section.
    assert [(elf.sections[s.shndx].name if s.info & 0xF == STT_SECTION else s.name, s.value, s.size, s.shndx)
            for s in elf.symbols(symtab)] == [
        (s["Name"]["Name"], s["Value"], s["Size"], s["Section"]["Value"]) for s in (x["Symbol"] for x in ref["Symbols"])]
    relocs = {s.index: [(r.offset, r.type, r.sym, r.addend & MASK64) for r in elf.section_rela(s)]
              for s in elf.sections if s.type == elf64.SHT_RELA}
    assert relocs == {x["SectionIndex"]: [(r["Offset"], r["Type"]["Value"], r["Symbol"]["Value"], r["Addend"])
                                          for r in (y["Relocation"] for y in x["Relocs"])]
                      for x in ref["Relocations"]}
    assert any(relocs.values())
    dynamic = [elf.dynamic(p) for p in elf.segments if p.type == elf64.PT_DYNAMIC]
    assert dynamic == ([[(d["Tag"], d["Value"]) for d in ref["DynamicSection"] if d["Tag"]]]
                       if ref.get("DynamicSection") else [])


def header_field(data, fmt, offset, value):
    struct.pack_into(fmt, data, offset, value)


def section_field(data, name, field, value):
    """Sets one field of the named section's header (fields as in elf64.Section)."""
    elf = elf64.Elf(bytes(data))
    sec = next(s for s in elf.sections if s.name == name)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    offsets = dict(name=0, type=4, flags=8, addr=16, offset=24, size=32, link=40, info=44)
    fmt = "<I" if field in ("name", "type", "link", "info") else "<Q"
    struct.pack_into(fmt, data, shoff + 64 * sec.index + offsets[field], value)


def first_relocation_symbol(data, section, value):
    """Gives the first relocation of the named section the symbol index value."""
    elf = elf64.Elf(bytes(data))
    sec = next(s for s in elf.sections if s.name == section)
    info, = struct.unpack_from("<Q", data, sec.offset + 8)
    struct.pack_into("<Q", data, sec.offset + 8, (value << 32) | (info & 0xFFFFFFFF))


def read_everything(data):
    elf = elf64.Elf(bytes(data))
    for s in elf.sections:
        if s.type == elf64.SHT_SYMTAB:
            elf.symbols(s)
        if s.type == elf64.SHT_RELA:
            symtab = elf.section(s.link)
            for r in elf.section_rela(s):
                elf.symbol(symtab, r.sym)
        if s.type != elf64.SHT_NOBITS:
            elf.section_bytes(s)


# Each fault edits a copy of the probe kernel's ELF (program and section headers,
# symbols, .rela sections).
FAULTS = {
    "short file": (lambda d: d[:40], "not an ELF file"),
    "32-bit class": (lambda d: d.__setitem__(4, 1), "not a little-endian ELF64 file"),
    "program headers past the end": (lambda d: header_field(d, "<Q", 0x20, len(d) - 8),
                                     "program header 0 at .* runs past the end"),
    "program header entry too small": (lambda d: header_field(d, "<H", 0x36, 8), "program header size 8"),
    "section headers cut off": (lambda d: d.__delitem__(slice(len(d) - 100, None)),
                                r"section header \d+ at .* runs past the end"),
    "name table out of range": (lambda d: header_field(d, "<H", 0x3E, 500), "section name table 500"),
    "name runs out of its table": (lambda d: section_field(d, ".shstrtab", "size", 4),
                                   "not a NUL-terminated string inside its table"),
    "section contents past the end": (lambda d: section_field(d, ".data", "offset", len(d)),
                                      "section .data at .* runs past the end"),
    "relocation table past the end": (lambda d: section_field(d, ".rela.text", "size", 24 * 10**6),
                                      "relocation of .rela.text table at .* runs past the end"),
    "relocation table with a partial entry": (lambda d: section_field(d, ".rela.data", "size", 25),
                                              "not a whole number of entries"),
    "symbol table links no section": (lambda d: section_field(d, ".symtab", "link", 900),
                                      "string table of .symtab 900"),
    "relocation names a symbol past the table": (lambda d: first_relocation_symbol(d, ".rela.data", 0xFFFFFF),
                                                 r"symbol 16777215 is not in \.symtab"),
}


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_malformed_file_raises_elf_error(fault):
    edit, message = FAULTS[fault]
    data = bytearray(harness.built("probe/probe.elf").read_bytes())
    data = edit(data) or data
    with pytest.raises(elf64.ElfError, match=message):
        read_everything(data)


def cut_section_headers(d):
    del d[len(d) - 100:]


# id: (tool, input, fault, message): each tool gets a link it accepts, with a
# fault its own reading meets.
TOOL_FAULTS = {
    "elf2pe, section headers cut off": ("elf2pe", "stub/velmorn-stub.elf", cut_section_headers,
                                        "runs past the end"),
    "postlink, section headers cut off": ("kovix-postlink", "kovix/kovix.elf", cut_section_headers,
                                          "runs past the end"),
    "payload, section headers cut off": ("kovix-payload", "probe/probe.elf", cut_section_headers,
                                         "runs? past the end"),
    # Read as symbol 0, this site would be left out of the lists and never moved.
    "payload, relocation symbol past the table": (
        "kovix-payload", "probe/probe.elf", lambda d: first_relocation_symbol(d, ".rela.data", 0xFFFFFF),
        r"symbol 16777215 is not in \.symtab"),
}


@pytest.mark.parametrize("case", sorted(TOOL_FAULTS))
def test_tool_reports_a_malformed_file(tmp_path, case):
    tool, rel, edit, message = TOOL_FAULTS[case]
    data = bytearray(harness.built(rel).read_bytes())
    edit(data)
    bad, out = tmp_path / "bad.elf", tmp_path / "out"
    bad.write_bytes(data)
    args = {"elf2pe": [str(bad), str(out)], "kovix-postlink": [str(bad), str(out)],
            "kovix-payload": [str(bad), str(out), "--level", "1"]}[tool]
    run = subprocess.run(["/usr/bin/python3", str(harness.TOP / "tools" / f"{tool}.py"), *args],
                         capture_output=True, text=True)
    assert run.returncode == 1, run.stderr
    assert "Traceback" not in run.stderr
    assert run.stderr.startswith(f"{tool}: {bad}: ") and re.search(message, run.stderr), run.stderr
