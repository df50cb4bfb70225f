"""tools/uki.py output read back by pefile (an independent PE parser) and by
sbsign/sbverify: section placement and sizes, header totals, profiles, signing."""
import subprocess
import sys

import pefile
import pytest

import harness

sys.path.insert(0, str(harness.TOP / "tools"))
import uki  # noqa: E402

PAGE = 0x1000


def _name(s):
    return s.Name.rstrip(b"\0").decode()


def _sections(pe):
    return [(_name(s), s) for s in pe.sections]


@pytest.fixture
def stub(artefact):
    return artefact("velmorn-stub.efi").read_bytes()


# Sizes around the page and file-alignment edges, a name that fills all 8 bytes.
BASE = [(".kovix", b"K" * 5000), (".initrd", b"\x01"), (".cmdline", b"console=ttyS0 quiet"),
        (".uname", b"6.1.0-velmorn"), (".dtbauto", b"D" * 4096), (".osrel", b"ID=velmorn\n" * 50)]
PROFILES = [("ID=one\nTITLE=One", [(".cmdline", b"one")]),
            ("ID=two", [(".cmdline", b"two" * 700), (".splash", b"S" * 513)])]


def test_sections_are_placed_and_sized_exactly(stub):
    image = uki.assemble(stub, BASE, PROFILES)
    before = pefile.PE(data=stub)
    pe = pefile.PE(data=image)
    old = len(before.sections)
    expect = BASE + [(".profile", PROFILES[0][0].encode())] + PROFILES[0][1] + \
        [(".profile", PROFILES[1][0].encode())] + PROFILES[1][1]
    assert [_name(s) for s in pe.sections[old:]] == [n for n, _ in expect]
    fa = pe.OPTIONAL_HEADER.FileAlignment
    assert pe.FILE_HEADER.NumberOfSections == old + len(expect)
    prev_end = max(s.VirtualAddress + max(s.Misc_VirtualSize, s.SizeOfRawData) for s in before.sections)
    for s, (name, body) in zip(pe.sections[old:], expect):
        assert s.Misc_VirtualSize == len(body), name
        assert s.VirtualAddress % PAGE == 0 and s.VirtualAddress >= prev_end, name
        assert s.VirtualAddress < prev_end + PAGE + (PAGE - 1), f"{name}: a gap after the last section"
        assert s.SizeOfRawData % fa == 0 and s.PointerToRawData % fa == 0
        assert image[s.PointerToRawData:s.PointerToRawData + len(body)] == body, name
        assert s.Characteristics == 0x40000040
        prev_end = s.VirtualAddress + s.Misc_VirtualSize
    last = pe.sections[-1]
    assert pe.OPTIONAL_HEADER.SizeOfImage == -(-(last.VirtualAddress + last.Misc_VirtualSize) // PAGE) * PAGE
    added = sum(s.SizeOfRawData for s in pe.sections[old:])
    assert pe.OPTIONAL_HEADER.SizeOfInitializedData == before.OPTIONAL_HEADER.SizeOfInitializedData + added
    # The stub's own sections and entry are untouched.
    for a, b in zip(before.sections, pe.sections):
        assert (a.Name, a.VirtualAddress, a.Misc_VirtualSize, a.get_data()) == \
            (b.Name, b.VirtualAddress, b.Misc_VirtualSize, b.get_data())
    assert pe.OPTIONAL_HEADER.AddressOfEntryPoint == before.OPTIONAL_HEADER.AddressOfEntryPoint
    assert not pe.get_warnings()


def test_cli_builds_the_same_image(stub, tmp_path):
    (tmp_path / "stub.efi").write_bytes(stub)
    (tmp_path / "k").write_bytes(BASE[0][1])
    subprocess.run([sys.executable, str(harness.TOP / "tools/uki.py"), "--stub", str(tmp_path / "stub.efi"),
                    "--out", str(tmp_path / "uki.efi"), "--section", f".kovix={tmp_path / 'k'}",
                    "--text", ".cmdline=a b", "--profile", "ID=x", "--text", ".cmdline=c"], check=True)
    want = uki.assemble(stub, [BASE[0], (".cmdline", b"a b")], [("ID=x", [(".cmdline", b"c")])])
    assert (tmp_path / "uki.efi").read_bytes() == want


def test_signed_image_verifies_and_reassembly_drops_the_signature(stub, tmp_path):
    (tmp_path / "uki.efi").write_bytes(uki.assemble(stub, BASE))
    signed = harness.sign_image(tmp_path / "uki.efi", tmp_path / "signed.efi")
    ok, out = harness.verify_image(signed)
    assert ok, out
    assert not harness.verify_image(tmp_path / "uki.efi")[0]
    # Assembling onto a signed stub keeps no stale certificate; the result signs again.
    again = uki.assemble(signed.read_bytes(), [(".pcrpkey", b"P" * 77)])
    pe = pefile.PE(data=again)
    assert pe.OPTIONAL_HEADER.DATA_DIRECTORY[4].Size == 0
    (tmp_path / "again.efi").write_bytes(again)
    assert harness.verify_image(harness.sign_image(tmp_path / "again.efi", tmp_path / "again-signed.efi"))[0]


@pytest.mark.parametrize("sections, error", [
    ([(".toolongname", b"x")], "1 to 8 ASCII"),
    ([("", b"x")], "1 to 8 ASCII"),
    ([(f".s{i}", b"x") for i in range(200)], "no room in the stub's headers"),
])
def test_bad_requests_fail_with_a_reason(stub, sections, error):
    with pytest.raises(uki.UkiError, match=error):
        uki.assemble(stub, sections)


def test_not_a_pe_fails():
    with pytest.raises(uki.UkiError, match="MZ"):
        uki.assemble(b"\x7fELF" + bytes(200))
