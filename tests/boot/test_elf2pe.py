"""tools/elf2pe.py on small links made here: the PE it writes, checked with
pefile against the ELF's own relocations, and the links it must refuse."""
import struct
import subprocess

import pefile
import pytest

import harness

import elf2pe

SOURCE = r"""
static int value = 7;
static int *volatile table[] = {&value, &value + 1};
static const char *volatile text = "x";
extern "C" __attribute__((ms_abi)) long efi_main(void *, void *) { return *table[0] + text[0]; }
"""
LD_PIE = ["-pie", "--no-dynamic-linker", "-z", "norelro", "-T", str(harness.TOP / "src/boot/stub.ld"), "-e", "efi_main"]


def link(tmp_path, source, ld_flags, cflags=("-fPIE",)):
    src = tmp_path / "t.cpp"
    src.write_text(source)
    obj = tmp_path / "t.o"
    subprocess.run(["clang++-19", "-ffreestanding", "-nostdlib", "-O2", "-fno-asynchronous-unwind-tables",
                    *cflags, "-c", str(src), "-o", str(obj)], check=True)
    elf = tmp_path / "t.elf"
    subprocess.run(["ld.lld-19", *ld_flags, "-o", str(elf), str(obj)], check=True)
    return elf.read_bytes()


def relative_relocs(elf):
    out = subprocess.run(["llvm-readelf-19", "-r", "-"], input=elf, capture_output=True, check=True).stdout.decode()
    return [(int(l.split()[0], 16), int(l.split()[-1], 16)) for l in out.splitlines()
            if "R_X86_64_RELATIVE" in l]


def test_pe_matches_the_elf(tmp_path):
    elf = link(tmp_path, SOURCE, LD_PIE)
    pe = pefile.PE(data=elf2pe.convert(elf, [(".sbat", b"sbat,1\n")]))
    oh = pe.OPTIONAL_HEADER
    assert (pe.FILE_HEADER.Machine, oh.Magic, oh.Subsystem) == (0x8664, 0x20B, 10)
    assert (oh.SectionAlignment, oh.FileAlignment) == (0x1000, 0x200)
    assert oh.DllCharacteristics & 0x100, "not NX-compatible"
    for s in pe.sections:
        assert s.VirtualAddress % 0x1000 == 0
        assert not (s.Characteristics & 0x20000000 and s.Characteristics & 0x80000000), "W+X section"
    assert [s.Name.rstrip(b"\0") for s in pe.sections][-2:] == [b".sbat", b".reloc"]
    relocs = relative_relocs(elf)
    assert len(relocs) == 3
    dir64 = sorted(e.rva for b in pe.DIRECTORY_ENTRY_BASERELOC for e in b.entries if e.type == 10)
    assert dir64 == sorted(r for r, _ in relocs)
    for rva, addend in relocs:
        assert struct.unpack("<Q", pe.get_data(rva, 8))[0] == oh.ImageBase + addend
    last = max(pe.sections, key=lambda s: s.VirtualAddress)
    assert oh.SizeOfImage == (last.VirtualAddress + last.Misc_VirtualSize + 0xFFF) & ~0xFFF


@pytest.mark.parametrize("source, ld_flags, cflags, error", [
    # A symbol the dynamic linker would resolve: no PE loader can.
    ("extern int other; int *p = &other; int other = 1;\n"
     'extern "C" int efi_main() { return *p; }', ["-shared", "-z", "norelro", "-T", str(harness.TOP / "src/boot/stub.ld"), "-e", "efi_main"], ("-fPIC",),
     r"dynamic relocation type \d+ \(symbol [1-9]"),
    ('asm(".section .wx,\\"awx\\"\\n.p2align 12\\n.quad 0\\n.text");\nextern "C" int efi_main() { return 0; }',
     LD_PIE, ("-fPIE",), "writable and executable"),
    ('extern "C" int efi_main() { return 0; }', ["-e", "efi_main"], ("-fno-pic",), "not position independent"),
])
def test_refused_links(tmp_path, source, ld_flags, cflags, error):
    elf = link(tmp_path, source, ld_flags, cflags)
    with pytest.raises(elf2pe.ConvertError, match=error):
        elf2pe.convert(elf)
