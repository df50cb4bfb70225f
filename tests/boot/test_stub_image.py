"""velmorn-stub under OVMF: the section location at the start of its main flow,
its error line (text, prefix, colour) and the pause after it, and Secure Boot
accepting the signed image and refusing the unsigned one."""
import re
import sys

import pytest

import harness

sys.path.insert(0, str(harness.TOP / "tools"))
import uki  # noqa: E402

LACKS_KOVIX = r"(?m)^(?P<file>[\w./-]+):(?P<line>\d+)@find_sections: Image lacks \.kovix section\.\r?$"
# The firmware's line once the stub has returned from its boot option.
RETURNED = r'(?m)BdsDxe: failed to start Boot[0-9A-F]{4} "[^"]*" from [^\r\n]*: (?P<status>[A-Za-z ]+)\r\n'
# Every stub log line names its origin as "<file>:<line>@<function>: ".
STUB_LOG_LINE = r"(?m)^[\w./-]+:\d+@\w+: "


@pytest.fixture
def stub(artefact):
    return artefact("velmorn-stub.efi").read_bytes()


@pytest.fixture
def uki_with_kovix(stub, artefact, tmp_path):
    # The kernel image slot carries a small EFI application, so a stub that
    # starts it shows its END line.
    kovix = artefact("tests/hello.efi").read_bytes()
    image = uki.assemble(stub, [(".kovix", kovix), (".cmdline", b"console=ttyS0"), (".initrd", b"initrd")])
    path = tmp_path / "uki.efi"
    path.write_bytes(image)
    return path


def test_missing_kovix_logs_in_light_red_and_pauses_once(vm, stub):
    image = uki.assemble(stub, [(".cmdline", b"console=ttyS0"), (".initrd", b"x" * 100)])
    r = vm.boot_efi(image, end=RETURNED, fail_on=(), timeout=90)
    lines = re.findall(LACKS_KOVIX, r.text)
    assert len(lines) == 1, r.text
    assert len(re.findall(STUB_LOG_LINE, r.text)) == 1, "the stub logged more than the one message"
    m = re.search(LACKS_KOVIX, r.text)
    assert r.attr_of(m.group(0).strip()) == harness.EFI_LIGHTRED
    # The line is followed by the default attribute again.
    assert r.attr_of(r.match.group(0).strip()) == harness.EFI_LIGHTGRAY
    assert r.match.group("status") == "Not Found"
    pause = r.time_of(RETURNED) - r.time_of(LACKS_KOVIX)
    print(f"pause {pause:.3f} s")
    # The Stall runs on the firmware's timer, which keeps host time under TCG:
    # only the few instructions around it (0.03 s idle) and how late the serial
    # reader saw the first line grow with the load, so the allowances scale,
    # while the upper bound stays below two Stalls.
    f = harness.timing.factor()
    assert 2.5 - 0.2 * f <= pause < min(2.5 + 2.0 * f, 4.9), \
        f"pause after one message was {pause:.2f} s (one 2.5 s Stall expected, time factor {f:.2f})"


def test_located_sections_start_the_kernel_image_without_a_message(vm, uki_with_kovix):
    # hello.efi stands in for the kernel image: it reaches END and reports
    # through isa-debug-exit that its relocations were applied.
    r = vm.boot_efi(uki_with_kovix, timeout=90)
    assert not re.search(STUB_LOG_LINE, r.text), "the stub logged a message on a clean boot"
    assert "velmorn-test-app: hello" in r.text
    assert r.debug_exit == 0, r.text


# The stub boots profile 0 while nothing selects another: profile 0's range is
# searched after the base range, later profiles are not.
@pytest.mark.parametrize("base, profiles, lacks_kovix", [
    ([(".cmdline", b"base")], [("ID=zero", [(".kovix", b"MZ")])], False),
    ([(".kovix", b"MZ")], [("ID=zero", [(".cmdline", b"zero")]), ("ID=one", [])], False),
    ([(".cmdline", b"base")], [("ID=zero", [(".cmdline", b"zero")]), ("ID=one", [(".kovix", b"MZ")])], True),
], ids=["kovix-in-profile-0", "kovix-in-base", "kovix-only-in-profile-1"])
def test_profile_ranges(vm, stub, base, profiles, lacks_kovix):
    r = vm.boot_efi(uki.assemble(stub, base, profiles), end=RETURNED, fail_on=(), timeout=90)
    if lacks_kovix:
        assert re.search(LACKS_KOVIX, r.text) and r.match.group("status") == "Not Found"
    else:
        assert "@find_sections: " not in r.text, "section location failed"


@pytest.mark.parametrize("signed", [True, False], ids=["signed", "unsigned"])
def test_secure_boot(vm, uki_with_kovix, tmp_path, signed):
    image = harness.sign_image(uki_with_kovix, tmp_path / "signed.efi") if signed else uki_with_kovix
    end = harness.any_of(RETURNED, harness.END_LINE, harness.SECURE_BOOT_REFUSED)
    r = vm.boot_efi(image, firmware=harness.OVMF_SECURE_BOOT, end=end, fail_on=(), timeout=120)
    refused = re.search(harness.SECURE_BOOT_REFUSED, r.text)
    if signed:
        assert not refused, "the firmware refused the signed image"
        assert not re.search(STUB_LOG_LINE, r.text)
        # The stub's override lets its own unsigned .kovix start under Secure Boot.
        assert "velmorn-test-app: hello" in r.text
    else:
        assert refused, "the firmware started an unsigned image under Secure Boot"
        assert "velmorn-test-app" not in r.text


def test_stub_metadata_sections(stub):
    import pefile
    pe = pefile.PE(data=stub)
    secs = {s.Name.rstrip(b"\0").decode(): s for s in pe.sections}
    sbat = secs[".sbat"].get_data()[:secs[".sbat"].Misc_VirtualSize].decode()
    lines = sbat.splitlines()
    assert lines[0] == "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md"
    fields = lines[1].split(",")
    assert fields[0] == "velmorn-stub" and len(fields) == 6 and fields[1].isdigit()
    magic = secs[".zvmagic"].get_data()[:secs[".zvmagic"].Misc_VirtualSize]
    assert magic == b"#### LoaderInfo: velmorn-stub 1.0 ####\0"
    assert pe.OPTIONAL_HEADER.Subsystem == 10 and pe.OPTIONAL_HEADER.DllCharacteristics & 0x100
    assert ".kovix" not in secs
