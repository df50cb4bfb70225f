"""kovix hands the kernel proper its initrd, a measured boot and the platform's
trust state: QEMU's loader with OVMF serves the initrd over LoadFile2, the UEFI
shell passes "initrd=" options for the file road, swtpm gives OVMF a TPM whose
event log the stub copies, the snakeoil build runs Secure Boot, and a small EFI
application offers the memory-overwrite variable that Debian's OVMF lacks.
Every assertion reads the probe's report (tests/probe/README)."""
import hashlib
import struct
import subprocess

import pytest

import harness
import probe_report

INITRD_TABLE = "5568e427-68fc-4f3d-ac74-ca555231cc68"
TPM_LOG_TABLE = "b7799cb0-eca2-4943-9667-1fae07b747fa"
SHA256 = 0x000B
EV_EVENT_TAG = 6
LOAD_OPTIONS_EVENT, INITRD_EVENT = 0x8F3B22ED, 0x8F3B22EC
EFI_NOT_FOUND = 0x800000000000000E


@pytest.fixture(scope="module")
def kovix():
    return harness.built("kovix/kovix")


def blob(n, seed):
    """n bytes that differ from any other seed's (so a wrong order or a gap shows)."""
    out = bytearray()
    block = hashlib.sha256(seed.encode()).digest()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


def initrd_facts(rep):
    """(address, size, sha256) of the ramdisk fields, and the initrd_table (base, size) or None."""
    ramdisk = rep.int("ramdisk_addr"), rep.int("ramdisk_len"), rep.get("ramdisk_sha256")
    table = None
    if "initrd_table.addr" in rep:
        assert rep.efi_tables.get(INITRD_TABLE) == rep.int("initrd_table.addr")
        table = rep.int("initrd_table.base"), rep.int("initrd_table.size")
    else:
        assert INITRD_TABLE not in rep.efi_tables
    return ramdisk, table


def shell_disk(vm, kovix, line, extra=None, app="kovix.efi"):
    """A FAT disk without a boot loader, so OVMF ends in its shell, which runs
    `line` from startup.nsh with kovix (and extra files) beside it."""
    files = {"kovix.efi": kovix, "startup.nsh": harness.startup_nsh(line), **(extra or {})}
    return vm.fat(files)


def boot_shell(vm, disk, **kw):
    # The shell's banner is expected here; only a stub halt ends the boot early.
    return vm.boot(disks=[disk], fail_on=(harness.STUB_HALT,), **kw)


def test_qemu_loader_initrd_reaches_the_kernel_and_its_table(vm, kovix):
    # No TPM: nothing is measured and no event-log table appears, silently.
    data = blob(20000, "loadfile2")
    initrd = vm.path("initrd.img")
    initrd.write_bytes(data)
    res = vm.boot(kernel=kovix, initrd=initrd, append="efi=debug probe.initrd_hex")
    rep = probe_report.parse(res.text)
    (addr, size, digest), table = initrd_facts(rep)
    assert size == len(data) and digest == hashlib.sha256(data).hexdigest()
    assert table == (addr, size)
    assert bytes.fromhex("".join(rep.lists["ramdisk_hex"])) == data
    assert addr + size <= 0x100000000 and addr % 4096 == 0
    before = res.text[:res.text.index("PROBE=")]
    assert "EFI stub: Loaded initrd from KOVIX_EFI_INITRD_MEDIA_GUID device path" in before
    assert "Measured initrd" not in before and "Failed to measure" not in before
    assert "tpm_log.addr" not in rep and TPM_LOG_TABLE not in rep.efi_tables
    # Plain OVMF: Secure Boot is off, and no memory-overwrite variable was made.
    assert rep.int("bp.secure_boot") == 2
    assert int(rep["efivar.MemoryOverwriteRequestControl"].split()[0], 0) == EFI_NOT_FOUND


@pytest.mark.parametrize("options,expect", [
    (r"initrd=\a.img initrd=\b.img", "ab"),
    (r"noinitrd initrd=\a.img initrd=\b.img", None),
])
def test_shell_initrd_options_concatenate_files(vm, kovix, options, expect):
    a, b = blob(70001, "a"), blob(5000, "b")  # a ends mid-page: b must follow it directly
    disk = shell_disk(vm, kovix, rf"fs0:\kovix.efi {options}", {"a.img": a, "b.img": b})
    rep = probe_report.parse(boot_shell(vm, disk).text)
    assert rep.cmdline.endswith(options.encode())
    (addr, size, digest), table = initrd_facts(rep)
    if expect is None:
        assert (size, table) == (0, None)
    else:
        assert size == len(a + b) and digest == hashlib.sha256(a + b).hexdigest()
        assert table == (addr, size)


# The signature at the start of a crypto-agile log's header event: fixed
# ASCII text and its NUL, 16 bytes.
TCG_LOG_HEADER_SIGNATURE = bytes.fromhex("53706563204944204576656e74303300")


def parse_event_log(log):
    """Crypto-agile log: the log's header event, then [(pcr, type, {alg: digest}, data)];
    the events must fill the log exactly."""
    hsize = struct.unpack_from("<I", log, 28)[0]
    header = log[32:32 + hsize]
    assert header[:16] == TCG_LOG_HEADER_SIGNATURE
    count = struct.unpack_from("<I", header, 24)[0]
    sizes = dict(struct.unpack_from("<HH", header, 28 + 4 * i) for i in range(count))
    at, events = 32 + hsize, []
    while at < len(log):
        pcr, etype, n = struct.unpack_from("<III", log, at)
        at += 12
        digests = {}
        for _ in range(n):
            alg = struct.unpack_from("<H", log, at)[0]
            digests[alg] = log[at + 2:at + 2 + sizes[alg]]
            at += 2 + sizes[alg]
        esize = struct.unpack_from("<I", log, at)[0]
        events.append((pcr, etype, digests, log[at + 4:at + 4 + esize]))
        at += 4 + esize
    assert at == len(log), "the last event ends where the copied log ends"
    return events


def test_tpm_event_log_holds_the_pcr9_events(vm, kovix, swtpm):
    data = blob(30000, "measured")
    initrd = vm.path("initrd.img")
    initrd.write_bytes(data)
    append = "console=ttyS0 efi=debug"
    res = vm.boot(kernel=kovix, initrd=initrd, append=append, tpm=swtpm)
    rep = probe_report.parse(res.text)
    assert "EFI stub: Measured initrd data into PCR 9" in res.text
    assert rep.efi_tables[TPM_LOG_TABLE] == rep.int("tpm_log.addr")
    assert rep.int("tpm_log.version") == 2
    log = bytes.fromhex("".join(rep.lists["tpm_log_hex"]))
    assert len(log) == rep.int("tpm_log.size")
    events = parse_event_log(log)
    tagged = {}
    for pcr, etype, digests, edata in events:
        if pcr == 9 and etype == EV_EVENT_TAG:
            event_id, length = struct.unpack_from("<II", edata)
            tagged[event_id] = (digests[SHA256], edata[8:8 + length])
    # The load options are measured raw: the UTF-16 text OVMF's loader built from
    # -append (it adds the initrd's name), NUL included.
    options = (append + " initrd=initrd").encode("utf-16-le") + b"\0\0"
    assert tagged[LOAD_OPTIONS_EVENT] == (hashlib.sha256(options).digest(), b"LOADED_IMAGE::LoadOptions\0")
    assert tagged[INITRD_EVENT] == (hashlib.sha256(data).digest(), b"Kovix initrd\0")
    # A peer reads the same log: tpm2_eventlog parses all of it.
    path = vm.path("eventlog.bin")
    path.write_bytes(log)
    out = subprocess.run(["tpm2_eventlog", str(path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("EventNum:") == len(events) + 1
    assert out.stdout.count("EV_EVENT_TAG") >= 2


def test_secure_boot_is_reported_enabled_under_snakeoil(vm, kovix):
    signed = harness.sign_image(kovix, vm.path("kovix.signed"))
    rep = probe_report.parse(vm.boot_efi(signed, firmware=harness.OVMF_SECURE_BOOT).text)
    assert rep.int("bp.secure_boot") == 3
    assert rep["efivar.SecureBoot"].split()[2] == "01", "the firmware agrees through runtime services"


def test_memory_overwrite_is_requested_where_the_firmware_offers_it(vm, kovix, artefact):
    app = artefact("tests/mor-offer.efi")
    disk = shell_disk(vm, kovix, r"fs0:\mor-offer.efi console=ttyS0", {"mor-offer.efi": app})
    res = boot_shell(vm, disk)
    assert "mor-offer: MemoryOverwriteRequestControl offered" in res.text
    rep = probe_report.parse(res.text)
    status, attributes, value = rep["efivar.MemoryOverwriteRequestControl"].split()
    assert (int(status, 0), int(attributes, 0), value) == (0, 7, "01")
