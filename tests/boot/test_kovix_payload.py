"""The payload pipeline without a boot: the probe kernel's ELF is built to the kernel
proper contract, payload.bin decodes and relocates as kovix's unpacker reads it (a
small reference unpacker here, written from the format), and the tool refuses ELF
files the unpacker could not load."""
import importlib.util
import re
import struct
import subprocess

import pytest

import elf64
import harness

TOOL = harness.TOP / "tools" / "kovix-payload.py"
MiB2 = 0x200000
KERNEL_MAP = 0xFFFFFFFF80000000


def load_tool():
    found = importlib.util.spec_from_file_location("kovix_payload", TOOL)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


tool = load_tool()


@pytest.fixture(scope="module")
def probe_elf():
    return harness.built("probe/probe.elf")


@pytest.fixture(scope="module")
def built(probe_elf, tmp_path_factory):
    out = tmp_path_factory.mktemp("payload")
    subprocess.run(["/usr/bin/python3", str(TOOL), str(probe_elf), str(out), "--level", "3"],
                   check=True)
    consts = {}
    for line in (out / "image-constants.h").read_text().splitlines():
        if line.startswith("#define "):
            _, k, v = line.split()
            consts[k] = int(v, 0)
    return out, consts


def test_probe_is_linked_like_a_kernel_proper(probe_elf):
    elf = tool.read_elf(probe_elf.read_bytes())
    loads = elf.loads()
    assert len(loads) == 4
    for p in loads:
        assert p.align % MiB2 == 0 and p.paddr % MiB2 == 0
        assert p.vaddr == KERNEL_MAP + p.paddr
    assert min(p.paddr for p in loads) == 0x1000000
    assert elf.entry == 0x1000000, "e_entry is the physical entry"
    assert any(p.memsz > p.filesz for p in loads), "zero-filled data expected"
    kinds = {t for t, _, _ in tool.relocations(elf)}
    assert {tool.R_X86_64_64, tool.R_X86_64_32S} <= kinds, "--emit-relocs sections missing"


def reference_unpack(image, consts, output_size, delta):
    """Section moves and relocation as kovix's unpacker does them, over a buffer."""
    buf = bytearray(output_size)
    buf[:len(image)] = image
    base = consts["KERNEL_LINK_BASE"]
    assert buf[:4] == b"\x7fELF"
    entry, phoff = struct.unpack_from("<QQ", buf, 0x18)
    phnum = struct.unpack_from("<H", buf, 0x38)[0]
    phdrs = [struct.unpack_from("<IIQQQQQQ", buf, phoff + 56 * i) for i in range(phnum)]
    for t, _, off, _, paddr, filesz, _, align in phdrs:
        if t != 1:
            continue
        assert align % MiB2 == 0
        dst = paddr - base
        buf[dst:dst + filesz] = bytes(buf[off:off + filesz])
    bias = consts["RELOCATION_ENTRY_BIAS"]
    span = consts["RELOCATION_TARGET_SPAN"]
    pos = consts["DECOMPRESSED_IMAGE_SIZE"] - 4
    sites = {4: [], 8: []}
    for width in (4, 8):
        while True:
            w = struct.unpack_from("<i", buf, pos)[0]
            pos -= 4
            if w == 0:
                break
            site = (bias + w) & (2**64 - 1)
            assert 0 <= site <= span, hex(site)
            fmt = "<I" if width == 4 else "<Q"
            v = struct.unpack_from(fmt, buf, site)[0]
            struct.pack_into(fmt, buf, site, (v + delta) & ((1 << (8 * width)) - 1))
            sites[width].append(site)
    return buf, entry - base, sites


def readelf_relocations(path):
    """(type name, site, target) of every relocation against a loaded section,
    as llvm-readelf reads them: independent of the payload tool's own parser."""
    out = subprocess.run(["llvm-readelf-19", "-r", "--wide", str(path)], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    relocs, loaded = [], False
    for line in out.splitlines():
        if line.startswith("Relocation section"):
            name = line.split("'")[1]
            loaded = not name.startswith((".rela.debug", ".rela.comment"))
            continue
        f = line.split()
        if not loaded or len(f) != 7 or not f[2].startswith("R_X86_64_"):
            continue
        addend = int(f[6], 16) * (-1 if f[5] == "-" else 1)  # printed in hex, no prefix
        relocs.append((f[2], int(f[0], 16), (int(f[3], 16) + addend) & (2**64 - 1)))
    return relocs


def test_payload_decodes_and_relocates_as_the_unpacker_reads_it(built, probe_elf):
    out, consts = built
    payload = (out / "payload.bin").read_bytes()
    assert len(payload) == consts["COMPRESSED_PAYLOAD_SIZE"]
    frame, trailer = payload[:-4], struct.unpack("<I", payload[-4:])[0]
    assert tool.check_frame(frame) <= 1 << 27
    image = subprocess.run(["zstd", "-d", "-c", "-q"], input=frame, stdout=subprocess.PIPE,
                           check=True).stdout
    assert trailer == len(image) == consts["DECOMPRESSED_IMAGE_SIZE"]
    output_size = consts["KERNEL_OUTPUT_SIZE"]
    assert output_size % MiB2 == 0
    assert output_size >= max(len(image), consts["KERNEL_MEMORY_SIZE"])

    delta = 0x2A600000
    buf, entry, sites = reference_unpack(image, consts, output_size, delta)
    assert entry == consts["KERNEL_ENTRY_OFFSET"]
    # Every absolute pointer of the input that names the image moved by the delta;
    # pointers to absolute values did not.
    base = consts["KERNEL_LINK_BASE"]
    vbase = KERNEL_MAP + base
    checked = {4: 0, 8: 0}
    listed = {w: set(s) for w, s in sites.items()}
    for rtype, site, target in readelf_relocations(probe_elf):
        if rtype not in ("R_X86_64_64", "R_X86_64_32S"):
            continue
        off = site - vbase
        width = 8 if rtype == "R_X86_64_64" else 4
        fmt = "<Q" if width == 8 else "<i"
        got = struct.unpack_from(fmt, buf, off)[0]
        assert off in listed[width]
        assert got & (2**64 - 1) == (target + delta) & (2**64 - 1) if width == 8 else \
            (got - target - delta) % (1 << 32) == 0
        checked[width] += 1
    assert checked[4] == consts["KERNEL_RELOCATIONS_32"] == len(sites[4])
    assert checked[8] == consts["KERNEL_RELOCATIONS_64"] == len(sites[8])


def test_image_constants_follow_the_elf(built, probe_elf):
    _, c = built
    loads = elf64.Elf(probe_elf.read_bytes()).loads()
    base = c["KERNEL_LINK_BASE"]
    end = max(p.paddr + p.memsz for p in loads) - base
    assert c["KERNEL_MEMORY_SIZE"] >= end and c["KERNEL_MEMORY_SIZE"] - end < 0x1000
    code = [p for p in loads if p.flags & elf64.PF_X]
    assert c["KERNEL_TEXT_WINDOW_SIZE"] >= code[0].memsz
    assert c["KERNEL_INIT_TEXT_OFFSET"] == code[1].paddr - base
    assert c["KERNEL_INIT_TEXT_SIZE"] >= code[1].memsz
    assert c["KERNEL_VIRTUAL_SPAN"] == c["KERNEL_MAPPING_LIMIT"] - base
    assert c["RELOCATION_ENTRY_BIAS"] == 0x80000000 - base


FIXTURE_ASM = """
    .section .text, "ax"
    .globl _start
_start:
    movq $data_word, %rax
    ret
    .data
data_word:
    .quad _start
    .quad ABSOLUTE_VALUE
"""


def link_fixture(tmp, script, name="k.elf"):
    asm, obj, ld, elf = tmp / "k.S", tmp / "k.o", tmp / "k.ld", tmp / name
    asm.write_text(FIXTURE_ASM)
    ld.write_text(script)
    subprocess.run(["clang-19", "-c", str(asm), "-o", str(obj)], check=True)
    subprocess.run(["ld.lld-19", "--emit-relocs", "-z", "max-page-size=0x200000", "-T", str(ld),
                    str(obj), "-o", str(elf)], check=True)
    return elf


GOOD_LD = """ABSOLUTE_VALUE = 0xffffffff81234567;
SECTIONS { . = 0xffffffff81000000;
  .text : AT(0x1000000) { *(.text) }
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xffffffff80000000) { *(.data) } }
ENTRY(_start)"""


def test_only_image_addresses_are_listed(tmp_path):
    # ABSOLUTE_VALUE lies outside the image's memory: its pointer must not move.
    elf = link_fixture(tmp_path, GOOD_LD)
    _, _, consts, s32, s64 = tool.build(str(elf), level=1)
    assert s32 == [0xFFFFFFFF81000003]         # the movq immediate
    assert s64 == [0xFFFFFFFF81200000]         # .quad _start, not .quad ABSOLUTE_VALUE
    assert consts["KERNEL_ENTRY_OFFSET"] == 0  # the virtual e_entry became physical


NO_EMIT_RELOCS = "<linked without --emit-relocs>"

REFUSED = {
    # Its relocation lists would be empty: it could only boot where it was linked.
    "no link relocations": (GOOD_LD, [NO_EMIT_RELOCS], "link it with --emit-relocs"),
    "misaligned segment": (GOOD_LD, ["-z", "max-page-size=0x1000"], "not 2 MiB aligned"),
    "wrong virtual mapping": (GOOD_LD.replace("AT(ADDR(.data) - 0xffffffff80000000)", "AT(0x3000000)"),
                              [], "is not 0xffffffff80000000 + physical"),
    "unaligned link base": ("""PHDRS { text PT_LOAD; data PT_LOAD; }
SECTIONS { . = 0xffffffff81001000;
  .text : AT(0x1001000) { *(.text) } :text
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xffffffff80000000) { *(.data) } :data }
ABSOLUTE_VALUE = 0x1234; ENTRY(_start)""", [], "lowest physical address 0x1001000 is not 2 MiB aligned"),
    # The first segment's zero-filled tail runs into the second one's memory.
    "overlapping segments": ("""PHDRS { text PT_LOAD; data PT_LOAD; }
SECTIONS { . = 0xffffffff81000000;
  .text : AT(0x1000000) { *(.text) } :text
  .bss (NOLOAD) : { . += 0x200000; } :text
  . = 0xffffffff81200000;
  .data : AT(0x1200000) { *(.data) } :data }
ABSOLUTE_VALUE = 0x1234; ENTRY(_start)""", ["--no-check-sections"],
                             "LOAD segments at 0x1000000 and 0x1200000 overlap"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_tool_refuses_what_the_unpacker_cannot_load(tmp_path, case):
    script, ldflags, message = REFUSED[case]
    asm, obj, ld, elf = (tmp_path / n for n in ("k.S", "k.o", "k.ld", "k.elf"))
    asm.write_text(FIXTURE_ASM)
    ld.write_text(script)
    subprocess.run(["clang-19", "-c", str(asm), "-o", str(obj)], check=True)
    emit = [] if NO_EMIT_RELOCS in ldflags else ["--emit-relocs"]
    ldflags = [f for f in ldflags if f != NO_EMIT_RELOCS]
    subprocess.run(["ld.lld-19", *emit, "-z", "max-page-size=0x200000", *ldflags,
                    "-T", str(ld), str(obj), "-o", str(elf)], check=True)
    with pytest.raises(tool.PayloadError, match=re.escape(message)):
        tool.build(str(elf), level=1)
