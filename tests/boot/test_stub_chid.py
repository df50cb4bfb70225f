"""velmorn-stub's hardware IDs on real firmware SMBIOS: QEMU's -smbios type 1 and 2
strings, read through OVMF's SMBIOS table, give the CHIDs that Python's uuid module
computes, so a .hwids entry made here matches the machine (no notice) and one for
another machine does not (the light-grey "HWID matching failed" notice)."""
import hashlib
import struct
import subprocess
import sys
import uuid

import pytest

import harness
import probe_report

sys.path.insert(0, str(harness.TOP / "tools"))
import uki  # noqa: E402

NAMESPACE = uuid.UUID("70ffd812-4c7f-4c7d-0000-000000000000")
DTB_TABLE_GUID = "b1b621d5-f19c-41a5-830b-d9152c69aae0"
NOTICE = "HWID matching failed, no DT blob will be selected."
# manufacturer, family, product name, SKU, baseboard manufacturer, baseboard product
MACHINE = ("Velmorn Labs", "Kovix Family", "VM-1000", "SKU-7", "Board Co", "BB-2")
SMBIOS_ARGS = ["-smbios", "type=1,manufacturer=Velmorn Labs,family=Kovix Family,product=VM-1000,sku=SKU-7",
               "-smbios", "type=2,manufacturer=Board Co,product=BB-2"]


def chid(fields, bits):
    """The CHID over the fields whose bit is in bits, joined by "&", as UTF-16LE."""
    name = "&".join(f for i, f in enumerate(fields) if i in bits)
    digest = hashlib.sha1(NAMESPACE.bytes + name.encode("utf-16-le")).digest()
    return uuid.UUID(bytes=digest[:16], version=5)


def hwids(entries):
    """Device entries (chid, compatible), a zero entry, then the strings."""
    strings_at = (len(entries) + 1) * 28
    head, strings = b"", b""
    for c, compatible in entries:
        head += struct.pack("<I", 0x1000001C) + c.bytes_le + struct.pack("<II", 0, strings_at + len(strings))
        strings += compatible.encode() + b"\0"
    return head + bytes(28) + strings


def dtb(tmp, compatible):
    src = tmp / f"{compatible}.dts"
    src.write_text(f'/dts-v1/;\n/ {{ compatible = "{compatible}"; model = "{compatible}"; }};\n')
    return subprocess.run(["dtc", "-I", "dts", "-O", "dtb", str(src)], check=True, capture_output=True).stdout


@pytest.mark.parametrize("matching", [True, False], ids=["match", "other-machine"])
def test_hwids_against_firmware_smbios(vm, artefact, matching):
    stub = artefact("velmorn-stub.efi").read_bytes()
    kovix = artefact("kovix/kovix").read_bytes()
    other = ("Someone Else",) + MACHINE[1:]
    this = MACHINE if matching else other
    # A less specific (type 11) entry for another machine first, then the type-3
    # entry: all six fields, the two baseboard ones from the type-2 structure.
    table = hwids([(chid(("Nobody", "Nothing"), {0, 1}), "acme,other"),
                   (chid(this, {0, 1, 2, 3, 4, 5}), "acme,board")])
    board = dtb(vm.dir, "acme,board")
    sections = [(".kovix", kovix), (".cmdline", b"console=ttyS0"),
                (".dtbauto", dtb(vm.dir, "acme,other")), (".dtbauto", board),
                (".hwids", table)]
    disk, _ = vm.esp_disk({"EFI/BOOT/BOOTX64.EFI": uki.assemble(stub, sections, [])})
    result = vm.boot(disks=[disk], extra_args=SMBIOS_ARGS)
    rep = probe_report.parse(result.text)

    if matching:
        assert NOTICE not in result.text
        assert "Found bad DT blob" not in result.text
    else:
        assert NOTICE in result.text
        assert result.attr_of(NOTICE) == 0x07  # light grey: a notice, not an error
        assert DTB_TABLE_GUID not in {g.lower() for g in rep.efi_tables}
    # The chosen blob, and not the other machine's, reaches the kernel.
    if matching:
        assert DTB_TABLE_GUID in {g.lower() for g in rep.efi_tables}
        assert bytes.fromhex("".join(rep.lists["dtb_hex"])) == board
