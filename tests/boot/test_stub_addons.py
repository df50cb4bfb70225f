"""velmorn-stub's add-ons on a real firmware: add-on images on the ESP, in
\\loader\\addons and in the image's own extra directory, hand their .cmdline
texts to the kernel (global ones first, each directory in name order), and an
add-on built for another kernel release is left out."""
import re
import struct
import sys

import pytest

import harness
import probe_report

sys.path.insert(0, str(harness.TOP / "tools"))
import uki  # noqa: E402

BASE_CMDLINE = "console=ttyS0 base"
UNAME = b"6.18.60-velmorn"


@pytest.fixture
def parts(artefact):
    return artefact("velmorn-stub.efi").read_bytes(), artefact("kovix/kovix").read_bytes()


def addon(stub, cmdline, uname=None):
    # The bare stub as an add-on's carrier: a signed-able PE image without .kovix.
    sections = [(".cmdline", cmdline.encode())]
    if uname is not None:
        sections.append((".uname", uname))
    return uki.assemble(stub, sections, [])


def test_addon_command_lines_are_appended(vm, parts):
    stub, kovix = parts
    image = uki.assemble(stub, [(".kovix", kovix), (".cmdline", BASE_CMDLINE.encode()),
                                (".uname", UNAME)], [])
    files = {
        "EFI/BOOT/BOOTX64.EFI": image,
        "loader/addons/b.addon.efi": addon(stub, "addon.b=1", UNAME),
        "loader/addons/a.addon.efi": addon(stub, "addon.a=1"),
        "loader/addons/other.addon.efi": addon(stub, "addon.other=1", b"5.0.0-elsewhere"),
        "loader/addons/ignored.efi": addon(stub, "addon.ignored=1"),
        "EFI/BOOT/BOOTX64.EFI.extra.d/local.addon.efi": addon(stub, "addon.local=1"),
    }
    disk, _ = vm.esp_disk(files)
    result = vm.boot(disks=[disk])
    rep = probe_report.parse(result.text)
    assert rep.cmdline == (BASE_CMDLINE + " addon.a=1 addon.b=1 addon.local=1").encode()
    # The refused add-on says why, once, on the console before the kernel starts.
    before = harness.strip_ansi(result.text.split("PROBE=")[0])
    assert ".uname mismatch between other.addon.efi and UKI, ignoring" in before


def test_secure_boot_admits_only_signed_addons(vm, parts, tmp_path):
    """Under Secure Boot (no shim) the firmware's own check decides: a signed
    add-on's text reaches the kernel, an unsigned one is refused by LoadImage."""
    stub, kovix = parts
    (tmp_path / "uki.efi").write_bytes(uki.assemble(stub, [(".kovix", kovix),
                                                           (".cmdline", BASE_CMDLINE.encode())], []))
    (tmp_path / "signed.addon").write_bytes(addon(stub, "addon.signed=1"))
    files = {
        "EFI/BOOT/BOOTX64.EFI": harness.sign_image(tmp_path / "uki.efi", tmp_path / "uki-signed.efi").read_bytes(),
        "loader/addons/signed.addon.efi":
            harness.sign_image(tmp_path / "signed.addon", tmp_path / "signed.addon.efi").read_bytes(),
        "loader/addons/unsigned.addon.efi": addon(stub, "addon.unsigned=1"),
    }
    disk, _ = vm.esp_disk(files)
    result = vm.boot(disks=[disk], firmware=harness.OVMF_SECURE_BOOT)
    rep = probe_report.parse(result.text)
    assert bytes.fromhex(rep["efivar.SecureBoot"].split()[2]) == b"\x01"
    assert rep.cmdline == (BASE_CMDLINE + " addon.signed=1").encode()
    before = harness.strip_ansi(result.text.split("PROBE=")[0])
    assert "Failed to read 'unsigned.addon.efi' from '\\loader\\addons\\unsigned.addon.efi', ignoring" in before


def zero_filled_last_section(image, size):
    """The PE image with its last section grown to size bytes in memory, the
    rest zeros that the firmware's loader fills in (VirtualSize beyond the
    bytes in the file): the ESP holds the file, the memory holds size."""
    pe = uki.Pe(image)
    last = pe.table + 40 * (len(pe.sections) - 1)
    struct.pack_into("<I", pe.data, last + 8, size)
    struct.pack_into("<I", pe.data, pe.opt + 56, uki.align(pe.sections[-1]["va"] + size, pe.section_align))
    return bytes(pe.data)


def zero_filled_addon(stub, size, section=".initrd"):
    """An add-on whose section (.initrd by default) holds size zero bytes after
    its one byte in the file."""
    return zero_filled_last_section(uki.assemble(stub, [(section, b"I")], []), size)


def test_initrd_addons_beyond_memory_end_the_boot_with_a_message(vm, parts):
    """Add-ons are unsigned without Secure Boot: more initrd add-ons than the
    machine can hold. Those whose copy finds no room are skipped, the ones
    kept cannot be joined, and the stub says so and returns to the firmware,
    which goes on with its next boot option."""
    stub, kovix = parts
    image = uki.assemble(stub, [(".kovix", kovix), (".cmdline", BASE_CMDLINE.encode())], [])
    addon_file = zero_filled_addon(stub, 8 << 20)
    files = {f"EFI/BOOT/BOOTX64.EFI.extra.d/i{i}.addon.efi": addon_file for i in range(8)}
    # 96 MiB: the least memory in which OVMF starts kovix at all.
    failed = r'BdsDxe: failed to start Boot[0-9A-F]{4} "[^"]*" from [^\r\n]*: Out of Resources\r?\n'
    res = vm.boot_efi(image, files=files, memory="96M", end=failed,
                      fail_on=(harness.STUB_HALT, harness.END_LINE))
    text = harness.strip_ansi(res.text)
    assert re.search(r"@addon_collect: Unable to copy the sections of i\d\.addon\.efi, ignoring: Out of resources",
                     text), text[-2000:]
    joined = re.findall(r"@combine_initrds: Unable to assemble the initrd of \d+ bytes: Out of resources", text)
    assert len(joined) == 1, text[-2000:]
    # kovix was never started: the stub's line is the last before the firmware's.
    assert "EFI stub" not in text, text[-2000:]


def test_addon_command_line_beyond_memory_is_skipped(vm, parts):
    """An unsigned add-on whose .cmdline fills 24 MiB once loaded: its text
    would take twice that as CHAR16, more than the machine has left. The
    add-on is skipped with a line naming it; the add-ons around it still
    reach the kernel."""
    stub, kovix = parts
    image = uki.assemble(stub, [(".kovix", kovix), (".cmdline", BASE_CMDLINE.encode())], [])
    files = {
        "loader/addons/a.addon.efi": addon(stub, "addon.a=1"),
        "loader/addons/b-big.addon.efi": zero_filled_addon(stub, 24 << 20, ".cmdline"),
        "loader/addons/c.addon.efi": addon(stub, "addon.c=1"),
    }
    res = vm.boot_efi(image, files=files, memory="96M")
    rep = probe_report.parse(res.text)
    assert rep.cmdline == (BASE_CMDLINE + " addon.a=1 addon.c=1").encode()
    before = harness.strip_ansi(res.text.split("PROBE=")[0])
    assert re.search(r"@addon_collect: Unable to add the command line of b-big\.addon\.efi, ignoring: "
                     r"Out of resources", before), before[-2000:]
