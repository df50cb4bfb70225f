"""velmorn-stub's add-ons on a real firmware: add-on images on the ESP, in
\\loader\\addons and in the image's own extra directory, hand their .cmdline
texts to the kernel (global ones first, each directory in name order), and an
add-on built for another kernel release is left out."""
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
