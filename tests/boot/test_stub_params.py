"""velmorn-stub's parameters, as the probe kernel receives them: the command line
(.cmdline, a passed one, the SMBIOS OEM string), profile selection, the boot-loader
interface variables and, with swtpm, the PCR 11/12 events against our own
computation from the UKI file."""
import hashlib
import re
import subprocess
import sys

import pefile
import pytest
import yaml

import harness
import probe_report
from test_stub_addons import zero_filled_last_section
from test_stub_handoff import newc

sys.path.insert(0, str(harness.TOP / "tools"))
import uki  # noqa: E402

SMBIOS_KEY = "org.velmorn.stub.kernel-command-line"
OSREL = b"ID=velmorn\nNAME=Velmorn test\n"
BASE_CMDLINE = "console=ttyS0 base"


@pytest.fixture
def parts(artefact):
    return artefact("velmorn-stub.efi").read_bytes(), artefact("kovix/kovix").read_bytes()


def make_uki(parts, cmdline=BASE_CMDLINE, profiles=None):
    stub, kovix = parts
    base = [(".kovix", kovix), (".osrel", OSREL)]
    if cmdline is not None:
        base.append((".cmdline", cmdline.encode()))
    return uki.assemble(stub, base, profiles or [])


def var_text(rep, name):
    """A Loader/Stub variable as the kernel reads it: its text without the NUL,
    or None when the variable is absent."""
    status, _attrs, data = rep[f"efivar.{name}"].split()
    if int(status, 0) != 0:
        return None
    raw = bytes.fromhex(data)
    assert raw.endswith(b"\0\0"), (name, raw)
    return raw[:-2].decode("utf-16-le")


def var_attrs(rep, name):
    return int(rep[f"efivar.{name}"].split()[1], 0)


def boot_uki(vm, image, **kw):
    disk, part = vm.esp_disk({"EFI/BOOT/BOOTX64.EFI": image})
    result = vm.boot(disks=[disk], **kw)
    return probe_report.parse(result.text), result, part


# --- the measurement log, and our own computation from the UKI file ---------------

SECTION_ORDER = [".kovix", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb", ".uname",
                 ".sbat", ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids"]


def expected_pcr11_events(image):
    """(name, sha256 of the name with NUL, sha256 of the bytes in memory) per measured
    section, in the stub's order."""
    pe = pefile.PE(data=image)
    found = {}
    for s in pe.sections:
        name = s.Name.rstrip(b"\0").decode()
        if name in SECTION_ORDER and name not in found:
            data = s.get_data()[:s.Misc_VirtualSize]
            data += b"\0" * (s.Misc_VirtualSize - len(data))
            found[name] = data
    return [(n, hashlib.sha256(n.encode() + b"\0").digest(), hashlib.sha256(found[n]).digest())
            for n in SECTION_ORDER if n in found and n != ".pcrsig"]


def event_log(rep, tmp_path):
    """The TPM log the kernel was handed, parsed by tpm2_eventlog."""
    raw = b"".join(bytes.fromhex(v) for v in rep.lists["tpm_log_hex"])
    path = tmp_path / "eventlog.bin"
    path.write_bytes(raw)
    out = subprocess.run(["tpm2_eventlog", str(path)], capture_output=True, text=True, check=True).stdout
    return raw, out


def pcr_replay(out, pcr):
    """sha256 PCR value from tpm2_eventlog's closing pcrs: block."""
    m = re.search(r"sha256:\s*\n((?:\s+\d+\s*:\s*0x[0-9A-Fa-f]+\s*\n)+)", out)
    assert m, out[-2000:]
    for line in m.group(1).splitlines():
        idx, val = line.split(":")
        if int(idx) == pcr:
            return bytes.fromhex(val.strip()[2:])
    return None


def sha256_events(out):
    """[(pcr, type, sha256 digest hex, event)] in log order."""
    doc = yaml.safe_load(out)
    events = []
    for e in doc.get("events", []):
        digest = None
        for d in e.get("Digests", []):
            if d.get("AlgorithmId") == "sha256":
                digest = d["Digest"]
        events.append((e["PCRIndex"], e["EventType"], digest, e))
    return events


# --- the tests ------------------------------------------------------------------------

def test_cmdline_section_and_variables(vm, parts):
    rep, result, part = boot_uki(vm, make_uki(parts))
    assert rep.cmdline == BASE_CMDLINE.encode()
    assert var_text(rep, "StubInfo") == "velmorn-stub 1.0"
    assert var_text(rep, "LoaderDevicePartUUID") == str(part.unique_guid).upper()
    assert var_text(rep, "StubDevicePartUUID") == str(part.unique_guid).upper()
    assert var_text(rep, "StubProfile") == "0"
    assert var_text(rep, "LoaderImageIdentifier") is not None
    assert var_text(rep, "LoaderFirmwareType").startswith("UEFI 2.")
    assert var_text(rep, "LoaderFirmwareInfo").startswith("EDK II ")
    status, attrs, data = rep["efivar.StubFeatures"].split()
    assert int(status, 0) == 0 and bytes.fromhex(data) == (0x7FF).to_bytes(8, "little")
    for name in ("StubInfo", "StubProfile", "LoaderDevicePartUUID", "StubFeatures"):
        assert var_attrs(rep, name) == 6, name  # volatile, boot and runtime access
    # No TPM: no PCR variable.
    for name in ("StubPcrKernelImage", "StubPcrKernelParameters", "StubPcrInitRDSysExts",
                 "StubPcrInitRDConfExts"):
        assert var_text(rep, name) is None, name
    # A clean boot logs no stub line ("src/boot/<file>:<line>@<function>: ...").
    assert "src/boot/" not in result.text.split("PROBE=")[0]


def test_passed_cmdline_from_qemu_loader(vm, parts, tmp_path):
    image = tmp_path / "uki.efi"
    image.write_bytes(make_uki(parts))
    result = vm.boot(kernel=image, append="console=ttyS0 passed=1")
    rep = probe_report.parse(result.text)
    # QEMU's loader passes the text as the image's load options; Secure Boot is off.
    assert rep.cmdline == b"console=ttyS0 passed=1"


def test_profile_selector(vm, parts, swtpm, tmp_path):
    image = tmp_path / "uki.efi"
    image.write_bytes(make_uki(parts, profiles=[("ID=zero", [(".cmdline", b"console=ttyS0 zero")]),
                                               ("ID=one", [(".cmdline", b"console=ttyS0 one")])]))
    result = vm.boot(kernel=image, append="@1", tpm=swtpm)
    rep = probe_report.parse(result.text)
    assert rep.cmdline == b"console=ttyS0 one"
    assert var_text(rep, "StubProfile") == "1"
    # The choice is measured as a tagged event; the rest of "@1" was empty.
    _, out = event_log(rep, tmp_path)
    pcr12 = [(t, d) for p, t, d, e in sha256_events(out) if p == 12]
    assert pcr12 == [("EV_EVENT_TAG", hashlib.sha256("1\0".encode("utf-16-le")).hexdigest())]
    assert var_text(rep, "StubPcrKernelParameters") == "12"


def split_archives(data):
    """The received initrd cut after each newc trailer (and its padding)."""
    out, start = [], 0
    while start < len(data):
        end = data.index(b"TRAILER!!!\0", start) + len(b"TRAILER!!!\0")
        end += -end % 4
        out.append(data[start:end])
        start = end
    return out


def test_profile_and_credential_archives_are_measured(vm, parts, swtpm, tmp_path):
    """PCR 12 holds the profile choice, the passed command line and one event per
    credential archive whose digest is that of the very bytes the kernel received."""
    image = make_uki(parts, profiles=[("ID=zero", []), ("ID=one", [])])
    passed = "console=ttyS0 probe.initrd_hex"
    cred, glob = b"local credential\n", b"global, odd"
    disk = vm.fat({"uki.efi": image, "uki.efi.extra.d/c.cred": cred, "loader/credentials/g.cred": glob,
                   "startup.nsh": harness.startup_nsh("fs0:", f"uki.efi @1 {passed}")})
    rep = probe_report.parse(vm.boot(disks=[disk], tpm=swtpm, fail_on=(harness.STUB_HALT,)).text)
    assert rep.cmdline == passed.encode()
    assert var_text(rep, "StubProfile") == "1"

    received = b"".join(bytes.fromhex(v) for v in rep.lists["ramdisk_hex"])
    assert len(received) == rep.int("ramdisk_len")
    local_a, global_a, osrel_a, profile_a = split_archives(received)
    assert local_a == newc([(".extra", 0o40555, None), (".extra/credentials", 0o40500, None),
                            (".extra/credentials/c.cred", 0o100400, cred)])
    assert global_a == newc([(".extra", 0o40555, None), (".extra/global_credentials", 0o40500, None),
                             (".extra/global_credentials/g.cred", 0o100400, glob)])
    assert osrel_a == newc([(".extra", 0o40555, None), (".extra/os-release", 0o100444, OSREL)])
    assert profile_a == newc([(".extra", 0o40555, None), (".extra/profile", 0o100444, b"ID=one")])

    _, out = event_log(rep, tmp_path)
    pcr12 = [(t, d) for p, t, d, e in sha256_events(out) if p == 12]
    u16 = lambda text: hashlib.sha256((text + "\0").encode("utf-16-le")).hexdigest()  # noqa: E731
    assert pcr12 == [("EV_EVENT_TAG", u16("1")), ("EV_IPL", u16(passed)),
                     ("EV_IPL", hashlib.sha256(local_a).hexdigest()),
                     ("EV_IPL", hashlib.sha256(global_a).hexdigest())], out[-3000:]


def test_smbios_oem_string_is_appended_and_measured(vm, parts, swtpm, tmp_path):
    disk, _ = vm.esp_disk({"EFI/BOOT/BOOTX64.EFI": make_uki(parts)})
    result = vm.boot(disks=[disk], tpm=swtpm,
                     extra_args=["-smbios", "type=11,value=other=1",
                                 "-smbios", f"type=11,value={SMBIOS_KEY}=extra.smbios=1"])
    rep = probe_report.parse(result.text)
    assert rep.cmdline == (BASE_CMDLINE + " extra.smbios=1").encode()
    # Only the SMBIOS text came from outside: it alone is in PCR 12 (.cmdline is in PCR 11).
    _, out = event_log(rep, tmp_path)
    pcr12 = [(t, d) for p, t, d, e in sha256_events(out) if p == 12]
    assert pcr12 == [("EV_IPL", hashlib.sha256("extra.smbios=1\0".encode("utf-16-le")).hexdigest())]


def test_measurements_match_the_uki(vm, parts, swtpm, tmp_path):
    image = make_uki(parts)
    (tmp_path / "uki.efi").write_bytes(image)
    passed = "console=ttyS0 measured=1"
    result = vm.boot(kernel=tmp_path / "uki.efi", append=passed, tpm=swtpm)
    rep = probe_report.parse(result.text)
    assert var_text(rep, "StubPcrKernelImage") == "11"
    assert var_text(rep, "StubPcrKernelParameters") == "12"

    _, out = event_log(rep, tmp_path)
    events = sha256_events(out)
    pcr11 = [(d, e) for p, t, d, e in events if p == 11 and t == "EV_IPL"]
    want = expected_pcr11_events(image)
    assert [d for d, _ in pcr11] == [x for _, a, b in want for x in (a.hex(), b.hex())]

    # PCR 11 replayed from the log equals our own extension of the same digests.
    pcr = bytes(32)
    for _, a, b in want:
        pcr = hashlib.sha256(pcr + a).digest()
        pcr = hashlib.sha256(pcr + b).digest()
    assert pcr_replay(out, 11) == pcr

    # PCR 12: the passed command line as UTF-16 with its NUL, and nothing else.
    ours = hashlib.sha256((passed + "\0").encode("utf-16-le")).digest()
    assert [(t, d) for p, t, d, e in events if p == 12] == [("EV_IPL", ours.hex())]
    assert pcr_replay(out, 12) == hashlib.sha256(bytes(32) + ours).digest()


# --- Secure Boot and failures ----------------------------------------------------------

@pytest.mark.parametrize("own_cmdline", [True, False], ids=["with-cmdline", "without-cmdline"])
def test_secure_boot_passed_cmdline(vm, parts, tmp_path, own_cmdline):
    """Under Secure Boot the signed image's .cmdline wins over a passed text; an image
    without one (outside a confidential VM) keeps the passed text."""
    (tmp_path / "uki.efi").write_bytes(make_uki(parts, cmdline=BASE_CMDLINE if own_cmdline else None))
    signed = harness.sign_image(tmp_path / "uki.efi", tmp_path / "signed.efi")
    result = vm.boot(kernel=signed, append="console=ttyS0 passed=1", firmware=harness.OVMF_SECURE_BOOT)
    rep = probe_report.parse(result.text)
    assert var_text(rep, "StubInfo") == "velmorn-stub 1.0"
    assert bytes.fromhex(rep["efivar.SecureBoot"].split()[2]) == b"\x01"
    assert rep.int("bp.secure_boot") == 3
    assert rep.cmdline == (BASE_CMDLINE if own_cmdline else "console=ttyS0 passed=1").encode()


def test_unknown_profile_is_refused(vm, parts, tmp_path):
    (tmp_path / "uki.efi").write_bytes(make_uki(parts, profiles=[("ID=zero", [])]))
    # The stub gives up and the firmware goes on to its next boot option: the
    # boot ends there, so a stub that booted the kernel after all would show.
    result = vm.boot(kernel=tmp_path / "uki.efi", append="@5 quiet", fail_on=(harness.STUB_HALT, r"PROBE="),
                     end=harness.any_of(harness.SHELL_BANNER, harness.NO_BOOT_OPTION))
    assert "Unable to locate embedded per-profile PE sections: Not found" in result.text
    assert "PROBE=" not in result.text


def test_shell_arguments_select_profile_and_cmdline(vm, parts):
    """From the UEFI shell the arguments are the command line, "@1" alone as the
    first argument is the profile, and the rest joins with blanks unsanitised."""
    image = make_uki(parts, profiles=[("ID=zero", []), ("ID=one", [(".cmdline", b"console=ttyS0 one")])])
    disk = vm.fat({"uki.efi": image,
                   "startup.nsh": harness.startup_nsh("fs0:", "uki.efi @1 console=ttyS0 from.shell=1")})
    # The shell's banner is expected here; only a stub halt ends the boot early.
    rep = probe_report.parse(vm.boot(disks=[disk], fail_on=(harness.STUB_HALT,)).text)
    assert rep.cmdline == b"console=ttyS0 from.shell=1"
    assert var_text(rep, "StubProfile") == "1"


# A launcher the shell starts: it starts \uki.efi with load options of the
# size it is told and reports the status that comes back.
LAUNCHER_RETURNED = r"big-options: returned 0x([0-9a-f]+)\r?\n"
LAUNCHER_FAILED = r"big-options: (?:usage|cannot|no pool)[^\r\n]*"
EFI_OUT_OF_RESOURCES = 0x8000000000000009


@pytest.mark.parametrize("mib,word,memory,line", [
    (60, "", "192M", "@process_arguments: Unable to copy the load options of 62914560 bytes: Out of resources"),
    # The first copy fits; the text after the selector does not.
    (80, "@0", "320M",
     "@process_arguments: Unable to copy the load options after the profile selector: Out of resources"),
], ids=["copy", "after-selector"])
def test_load_options_beyond_memory_end_the_boot_with_one_line(vm, parts, artefact, mib, word, memory, line):
    """Whoever starts the stub chooses the size of its load options: a copy that
    the pool cannot hold ends the boot with one line naming it, and the stub
    returns to its starter with the status instead of halting."""
    disk = vm.fat({"uki.efi": make_uki(parts), "big-options.efi": artefact("tests/big-options.efi").read_bytes(),
                   "startup.nsh": harness.startup_nsh("fs0:", f"big-options.efi {mib} {word}".rstrip())})
    res = vm.boot(disks=[disk], memory=memory, end=LAUNCHER_RETURNED,
                  fail_on=(harness.STUB_HALT, LAUNCHER_FAILED, r"PROBE="))
    text = harness.strip_ansi(res.text)
    assert int(re.search(LAUNCHER_RETURNED, text).group(1), 16) == EFI_OUT_OF_RESOURCES
    stub_lines = re.findall(r"[^\r\n]*src/boot/[^\r\n]*", text)
    assert len(stub_lines) == 1 and line in stub_lines[0], stub_lines


def test_cmdline_section_beyond_memory_ends_the_boot_with_one_line(vm, parts):
    """A .cmdline of 180 MiB in memory (zeros after its text) takes twice that
    as CHAR16, more than the machine has: the stub says so and returns to the
    firmware, which goes on with its next boot option."""
    image = zero_filled_last_section(make_uki(parts), 180 << 20)  # .cmdline is the last section
    failed = r'BdsDxe: failed to start Boot[0-9A-F]{4} "[^"]*" from [^\r\n]*: Out of Resources\r?\n'
    res = vm.boot_efi(image, memory="512M", end=failed, fail_on=(harness.STUB_HALT, r"PROBE="))
    stub_lines = re.findall(r"[^\r\n]*src/boot/[^\r\n]*", harness.strip_ansi(res.text))
    assert len(stub_lines) == 1 and ("@settle_command_line: Unable to copy the .cmdline section of 188743680 bytes: "
                                     "Out of resources") in stub_lines[0], stub_lines
