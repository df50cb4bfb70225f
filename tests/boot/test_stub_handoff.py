"""velmorn-stub's hand-off on real firmware: a UKI made by tools/uki.py boots
kovix with the probe kernel, which reports the initrd (the .initrd section,
then the archives the stub generated, each padded to 4 bytes) and the command
line it received; and a kernel image that returns leaves the firmware free to
go on. Every assertion on what the kernel got reads the probe's report."""
import hashlib
import re
import subprocess

import pytest

import harness
import probe_report


def newc(records):
    """An independent newc writer: records of (name, mode, data or None)."""
    out = bytearray()

    def pad():
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (name, mode, data) in enumerate(records, 1):
        data = data or b""
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        out += b"070701" + b"".join(b"%08x" % f for f in fields) + name.encode() + b"\0"
        pad()
        out += data
        pad()
    out += b"070701" + b"%08x" % 0 * 4 + b"00000001" + b"%08x" % 0 * 6 + b"0000000B" + b"%08x" % 0
    out += b"TRAILER!!!\0"
    pad()
    return bytes(out)


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def uki(vm, stub, kovix, sections=(), texts=(), profile=None):
    out = vm.path("uki.efi")
    args = ["/usr/bin/python3", str(harness.TOP / "tools" / "uki.py"), "--stub", str(stub), "--out", str(out),
            "--section", f".kovix={kovix}"]
    for name, path in sections:
        args += ["--section", f"{name}={path}"]
    for name, text in texts:
        args += ["--text", f"{name}={text}"]
    if profile is not None:
        args += ["--profile", profile]
    subprocess.run(args, check=True)
    return out


def test_uki_hands_kernel_its_initrd_and_command_line(vm, artefact):
    stub, kovix = artefact("velmorn-stub.efi"), artefact("kovix/kovix")
    initrd = vm.path("initrd.img")
    initrd.write_bytes(hashlib.sha256(b"handoff").digest() * 100 + b"odd")  # 3203 bytes: padded
    osrel = "ID=velmorn\nVERSION_ID=1\n"
    image = uki(vm, stub, kovix, sections=[(".initrd", initrd)],
                texts=[(".cmdline", "console=ttyS0 handoffmarker=1"), (".osrel", osrel)])
    cred = b"credential for the kernel\n"
    res = vm.boot_efi(image, files={"EFI/BOOT/BOOTX64.EFI.extra.d/a.cred": cred})
    rep = probe_report.parse(res.text)

    assert rep.cmdline == b"console=ttyS0 handoffmarker=1"
    expected = (pad4(initrd.read_bytes())
                + newc([(".extra", 0o40555, None), (".extra/credentials", 0o40500, None),
                        (".extra/credentials/a.cred", 0o100400, cred)])
                + newc([(".extra", 0o40555, None), (".extra/os-release", 0o100444, osrel.encode())]))
    assert rep.int("ramdisk_len") == len(expected)
    assert rep["ramdisk_sha256"] == hashlib.sha256(expected).hexdigest()
    # A clean boot: the stub logged no line (each carries its source position).
    assert not re.search(r"src/boot/[\w-]+\.cpp:\d+@", res.text), res.text[-2000:]


def test_initrd_carries_every_archive_kind_in_slot_order(vm, artefact):
    """Every generated archive at once: the sidecar ones from the image's extra
    directory and \\loader\\credentials, then .osrel and the chosen profile's
    .profile (profile 0 when nothing is passed), after .initrd and each padded."""
    stub, kovix = artefact("velmorn-stub.efi"), artefact("kovix/kovix")
    initrd = vm.path("initrd.img")
    initrd.write_bytes(b"base initrd, odd length" * 11)  # 253 bytes
    osrel, prof = "ID=velmorn\n", "ID=only\nTITLE=The only profile\n"
    image = uki(vm, stub, kovix, sections=[(".initrd", initrd)],
                texts=[(".cmdline", "console=ttyS0"), (".osrel", osrel)], profile=prof)
    extra = "EFI/BOOT/BOOTX64.EFI.extra.d/"
    cred_b, cred_a, glob = b"second\n", b"first, odd", b"global credential\n"
    sysext, confext = bytes(range(256)) * 3 + b"sx", b"confext image\0\1"
    files = {extra + "b.cred": cred_b, extra + "a.cred": cred_a, extra + "ignored.txt": b"not packed",
             extra + "ext.raw": sysext, extra + "conf.confext.raw": confext,
             "loader/credentials/g.cred": glob}
    rep = probe_report.parse(vm.boot_efi(image, files=files).text)

    def dir_archive(target, dmode, fmode, entries):
        parts = target.split("/")
        dirs = [("/".join(parts[:i + 1]), 0o40555 if i == 0 else 0o40000 | dmode) for i in range(len(parts))]
        return newc([(d, m, None) for d, m in dirs]
                    + [(f"{target}/{n}", 0o100000 | fmode, data) for n, data in entries])

    expected = b"".join(pad4(a) for a in [
        initrd.read_bytes(),
        dir_archive(".extra/credentials", 0o500, 0o400, [("a.cred", cred_a), ("b.cred", cred_b)]),
        dir_archive(".extra/global_credentials", 0o500, 0o400, [("g.cred", glob)]),
        dir_archive(".extra/sysext", 0o555, 0o444, [("ext.raw", sysext)]),
        dir_archive(".extra/confext", 0o555, 0o444, [("conf.confext.raw", confext)]),
        newc([(".extra", 0o40555, None), (".extra/os-release", 0o100444, osrel.encode())]),
        newc([(".extra", 0o40555, None), (".extra/profile", 0o100444, prof.encode())]),
    ])
    assert rep.int("ramdisk_len") == len(expected)
    assert rep["ramdisk_sha256"] == hashlib.sha256(expected).hexdigest()


def test_kernel_that_returns_is_reported_and_firmware_goes_on(vm, artefact):
    stub, kernel = artefact("velmorn-stub.efi"), artefact("tests/returning-kernel.efi")
    image = uki(vm, stub, kernel, texts=[(".cmdline", "console=ttyS0")])
    res = vm.boot_efi(image, end=harness.any_of(harness.SHELL_BANNER, harness.NO_BOOT_OPTION),
                      fail_on=(harness.STUB_HALT,))
    text = res.text
    started = text.find("returning-kernel: started")
    assert started >= 0, text[-2000:]
    m = re.search(r"kovix\.cpp:\d+@kovix_exec: Error starting kernel image: Aborted", text[started:])
    assert m, text[-2000:]
    assert res.attr_of("Error starting kernel image") == 0x0C
    # The stub returned to the firmware, which went on with its boot options.
    assert re.search(harness.any_of(harness.SHELL_BANNER, harness.NO_BOOT_OPTION), text[started + m.end():])


def test_image_version_0_takes_the_handover_road(vm, artefact):
    stub, kovix = artefact("velmorn-stub.efi"), artefact("kovix/kovix")
    k = bytearray(kovix.read_bytes())
    pe = int.from_bytes(k[0x3C:0x40], "little")
    k[pe + 24 + 44:pe + 24 + 46] = b"\0\0"  # MajorImageVersion 0
    patched = vm.path("kovix-v0")
    patched.write_bytes(bytes(k))
    initrd = vm.path("initrd.img")
    initrd.write_bytes(b"handover initrd" * 77)
    image = uki(vm, stub, patched, sections=[(".initrd", initrd)],
                texts=[(".cmdline", "console=ttyS0 handovermarker=1")])
    rep = probe_report.parse(vm.boot_efi(image).text)
    assert rep.int("hdr.type_of_loader") == 0xFF
    assert rep.cmdline == b"console=ttyS0 handovermarker=1"
    assert rep.int("ramdisk_len") == initrd.stat().st_size
    assert rep["ramdisk_sha256"] == hashlib.sha256(initrd.read_bytes()).hexdigest()


def test_secure_boot_starts_the_unsigned_inner_kernel(vm, artefact):
    # Only the UKI is signed: the stub's security override must vouch for the
    # kovix inside it, which the firmware alone would refuse.
    stub, kovix = artefact("velmorn-stub.efi"), artefact("kovix/kovix")
    image = uki(vm, stub, kovix, texts=[(".cmdline", "console=ttyS0 sbmarker=1")])
    signed = harness.sign_image(image, vm.path("uki-signed.efi"))
    end = harness.any_of(harness.END_LINE, harness.SECURE_BOOT_REFUSED)
    res = vm.boot_efi(signed, firmware=harness.OVMF_SECURE_BOOT, end=end, timeout=90)
    assert not re.search(harness.SECURE_BOOT_REFUSED, res.text), res.text[-2000:]
    assert "Error loading kernel image" not in res.text, res.text[-2000:]
    rep = probe_report.parse(res.text)
    assert rep.cmdline == b"console=ttyS0 sbmarker=1"
    # kovix tells the kernel proper that Secure Boot is on (efi_secureboot_mode_enabled).
    assert rep.int("bp.secure_boot") == 3


# The least memory in which OVMF still starts kovix and the probe: the files
# below then exceed it after a few are read.
SMALL_MEMORY = "96M"
MiB = 1 << 20


def test_credentials_beyond_memory_are_dropped_and_the_kernel_boots(vm, artefact):
    """Credentials are unsigned: anyone who can write the ESP can put more
    there than the machine has memory. The archive that cannot grow any more
    is dropped with its packing line and the boot goes on without it."""
    stub, kovix = artefact("velmorn-stub.efi"), artefact("kovix/kovix")
    image = uki(vm, stub, kovix, texts=[(".cmdline", "console=ttyS0")])
    blob = bytes(12 * MiB)
    files = {f"EFI/BOOT/BOOTX64.EFI.extra.d/c{i}.cred": blob for i in range(4)}
    res = vm.boot_efi(image, files=files, memory=SMALL_MEMORY)
    before = harness.strip_ansi(res.text.split("PROBE=")[0])
    assert re.search(r"@pack_cpio: Failed to pack cpio file c\d\.cred: Out of resources", before), before[-2000:]
    # The archive was its only piece: the kernel gets no initrd at all.
    assert probe_report.parse(res.text).int("ramdisk_len") == 0
