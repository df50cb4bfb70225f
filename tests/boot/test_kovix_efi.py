"""kovix on the EFI road: real firmware (OVMF x64 and 32-bit, QEMU's own kernel
loader, GRUB) starts build/kovix/kovix, and the probe kernel reports what it was
handed. Every assertion reads the probe's report, except the stub's own console
messages where the behaviour under test is a message."""
import hashlib
import re
import struct
import subprocess
from pathlib import Path

import pytest

import harness
import probe_report
from test_kovix_payload import tool as payload_tool

MiB = 1 << 20
E820_RAM = 1


def image_constants(path):
    consts = {}
    for line in Path(path).read_text().splitlines():
        m = re.match(r"#define (\w+) (0x[0-9a-fA-F]+|\d+)$", line)
        if m:
            consts[m.group(1)] = int(m.group(2), 0)
    return consts


@pytest.fixture(scope="module")
def kovix():
    return harness.built("kovix/kovix")


@pytest.fixture(scope="module")
def consts():
    return image_constants(harness.BUILD / "kovix" / "image-constants.h")


@pytest.fixture(scope="module")
def esp_boot(kovix, tmp_path_factory):
    """One plain boot from the ESP as the removable-media loader, shared by the
    tests that only read what a default boot hands over."""
    d = tmp_path_factory.mktemp("esp-boot")
    disk = harness.fat_image(d / "esp.img", {"EFI/BOOT/BOOTX64.EFI": kovix})
    res = harness.boot(d, disks=[disk])
    return res, probe_report.parse(res.text)


def in_ram(rep, start, size):
    return any(t == E820_RAM and a <= start and start + size <= a + s for a, s, t in rep.e820)


def check_kernel_placement(rep, consts):
    """What every EFI boot must hand over: a relocated, 2 MiB-aligned kernel in RAM."""
    assert rep.relocations_ok, "relocated pointers disagree with run-time addresses"
    assert rep["bss_clear"] == "ok"
    load, virt = rep.int("load_addr"), rep.int("virt_offset")
    assert load % (2 * MiB) == 0 and load >= consts["KERNEL_LINK_BASE"]
    assert rep.int("entry") == load + consts["KERNEL_ENTRY_OFFSET"]
    assert virt % (2 * MiB) == 0
    assert consts["KERNEL_LINK_BASE"] <= virt
    assert virt + consts["KERNEL_MEMORY_SIZE"] <= consts["KERNEL_MAPPING_LIMIT"]
    assert in_ram(rep, load, consts["KERNEL_OUTPUT_SIZE"]), hex(load)
    return load, virt


def test_ovmf_starts_kovix_from_the_esp(esp_boot, consts):
    res, rep = esp_boot
    assert res.debug_exit == 0x10
    check_kernel_placement(rep, consts)
    assert rep.int("paging_levels") == 4
    assert rep.int("hdr.type_of_loader") == 0x21
    assert rep.int("hdr.root_flags") == 1
    assert rep.int("hdr.vid_mode") == 0xFFFF
    assert rep.int("hdr.initrd_addr_max") == 0x7FFFFFFF
    assert rep.int("hdr.loadflags") & 2, "KASLR_FLAG must be set without nokaslr"
    # No load options on a removable-media boot: an empty, terminated command line.
    assert rep.cmdline == b"" and rep["cmdline_nul"] == "1"
    assert in_ram(rep, rep.int("cmdline_addr"), 1)
    assert in_ram(rep, rep.int("bp_addr"), 4096)
    assert rep.int("bp.sentinel") == 0
    assert rep.int("efi_systab.signature") == 0x5453595320494249  # "IBI SYST"


def test_e820_is_the_final_memory_map(esp_boot):
    res, rep = esp_boot
    assert rep["efi_info.signature"] == "EL64"
    assert rep.int("bp.alt_mem_k") == 0x8000
    assert rep.e820 == rep.e820_calc
    assert rep.int("bp.e820_entries") == min(len(rep.e820), 128)
    assert len(rep.e820) > 3
    # efi_info names the map published as the memory-map configuration table.
    table = rep.efi_tables["800f683f-d08b-423a-a293-965c3c6fe2b4"]
    assert rep.int("memmap_table.addr") == table
    assert rep.int("memmap_table.descriptors") == rep.int("efi_info.memmap")
    assert rep.int("memmap_table.map_size") == rep.int("efi_info.memmap_size")
    assert rep.int("memmap_table.desc_size") == rep.int("efi_info.memdesc_size")
    assert rep.int("memmap_table.buffer_size") >= rep.int("memmap_table.map_size")
    assert rep.int("efi_info.systab") == rep.int("efi_systab.addr")


CMDLINE = 'console=ttyS0 a="quoted  value" path=/boot/x.y\tb=1 ~!@#$%^&*()_+{}|:<>? =x end'


def test_qemu_loader_passes_the_command_line_byte_for_byte(vm, kovix, consts):
    rep = probe_report.parse(vm.boot(kernel=kovix, append=CMDLINE).text)
    check_kernel_placement(rep, consts)
    assert rep.cmdline == CMDLINE.encode()


def cut_command_line(text, limit=2047):
    """Where an over-long command line ends: the last blank outside quotes."""
    count, cut, quoted = 0, 0, False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        elif ch in " \t\v\f\r" and not quoted:
            cut = count
        count += 1
        if count > limit:
            return text[:cut]
    return text


def test_overlong_command_line_is_cut_at_the_last_blank_outside_quotes(vm, kovix):
    # The quoted stretch spans byte 2047, so its inner blanks are no cut points.
    words = " ".join(f"w{i:05d}" for i in range(280))
    line = words[:1990] + ' q="' + "in quote " * 12 + '" tail words follow'
    expected = cut_command_line(line)
    assert len(expected) < 1995 and len(line) > 2047
    res = vm.boot(kernel=kovix, append=line)
    rep = probe_report.parse(res.text)
    assert rep.cmdline == expected.encode()
    assert f"EFI stub: ERROR: Command line is too long: truncated to {len(expected)} bytes" in res.text


def test_nokaslr_places_the_kernel_at_the_same_address_every_time(vm, kovix, consts):
    reps = [probe_report.parse(vm.boot(kernel=kovix, append="nokaslr").text) for _ in range(2)]
    loads = {check_kernel_placement(r, consts)[0] for r in reps}
    assert len(loads) == 1
    for r in reps:
        assert r.int("virt_offset") == consts["KERNEL_LINK_BASE"]
        assert not r.int("hdr.loadflags") & 2, "KASLR_FLAG set despite nokaslr"


def test_kaslr_with_an_rng_spreads_the_kernel(vm, kovix, consts):
    rng = ["-device", "virtio-rng-pci"]
    reps = [probe_report.parse(vm.boot(kernel=kovix, append="console=ttyS0", extra_args=rng).text)
            for _ in range(5)]
    placements = [check_kernel_placement(r, consts) for r in reps]
    assert len({load for load, _ in placements}) >= 3, placements
    assert len({virt for _, virt in placements}) >= 3, placements
    assert any(virt != consts["KERNEL_LINK_BASE"] for _, virt in placements)


def grub_image(tmp, target, kovix, args, initrd=None, command="linuxefi"):
    # command: GRUB's EFI-only "linuxefi" or its general "linux" (with "initrd").
    suffix = "efi" if command == "linuxefi" else ""
    commands = [f"{command} /kovix {args}"]
    files = {"kovix": kovix}
    if initrd:
        commands.append(f"initrd{suffix} /initrd")
        files["initrd"] = initrd
    return harness.grub_efi(tmp / f"grub-{target}.efi", target, commands, files, modules=[command])


@pytest.mark.parametrize("command", ["linuxefi", "linux"])
def test_grub_x86_64_efi_starts_kovix_with_its_initrd(vm, kovix, consts, command):
    # GRUB hands over its own boot_params with the initrd it placed; with no
    # initrd of the firmware's, kovix leaves GRUB's in place.
    initrd = vm.path("initrd.img")
    initrd.write_bytes(hashlib.sha256(b"seed").digest() * 40000 + b"tail")
    grub = grub_image(vm.dir, "x86_64-efi", kovix, "console=ttyS0 grubmarker=1", initrd, command)
    rep = probe_report.parse(vm.boot_efi(grub).text)
    check_kernel_placement(rep, consts)
    assert rep["efi_info.signature"] == "EL64"
    assert rep.cmdline.endswith(b"console=ttyS0 grubmarker=1")
    assert rep.int("hdr.version") == 0x020F, "the loader's header copy is kept"
    assert rep.int("ramdisk_len") == initrd.stat().st_size
    assert rep["ramdisk_sha256"] == hashlib.sha256(initrd.read_bytes()).hexdigest()
    if command == "linuxefi":
        # kovix's own exit from boot services wrote the e820 table; under
        # "linux" GRUB leaves boot services and writes it itself.
        assert rep.e820 == rep.e820_calc


def test_32bit_firmware_hands_over_el32_below_4g(vm, kovix, consts):
    grub = grub_image(vm.dir, "i386-efi", kovix, "console=ttyS0 ia32marker=1")
    rep = probe_report.parse(vm.boot_efi(grub, firmware=harness.OVMF32).text)
    check_kernel_placement(rep, consts)
    assert rep["efi_info.signature"] == "EL32"
    assert rep.cmdline.endswith(b"ia32marker=1")
    four_g = 1 << 32
    addresses = {k: rep.int(k) for k in ("load_addr", "bp_addr", "cmdline_addr", "efi_info.systab",
                                         "efi_info.memmap", "efi_tables.addr")}
    addresses.update({f"efi_table {g}": a for g, a in rep.efi_tables.items()})
    high = {k: hex(v) for k, v in addresses.items() if v + 1 > four_g}
    assert not high
    assert rep.e820 == rep.e820_calc


def test_32bit_firmware_goes_on_after_a_failed_start(vm, kovix):
    # A failing kovix exits back to 32-bit firmware, which must keep running
    # (timers, its next boot options, its shell) on its own descriptor table.
    bad = corrupt_payload(kovix, vm.path("kovix-corrupt"))
    grub = grub_image(vm.dir, "i386-efi", bad, "console=ttyS0")
    res = vm.boot_efi(grub, firmware=harness.OVMF32, fail_on=(),
                      end=harness.any_of(harness.SHELL_BANNER, harness.NO_BOOT_OPTION))
    text = res.text
    err = "EFI stub: ERROR: Failed to decompress kernel"
    assert err in text
    assert "PROBE=" not in text


def payload_span(data):
    """(file offset, length) of the payload that the setup header names."""
    setup_sects = data[0x1F1] or 4
    offset, length = struct.unpack_from("<II", data, 0x248)
    start = (setup_sects + 1) * 512 + offset
    assert data[start:start + 4] == b"\x28\xb5\x2f\xfd", "no zstd frame at payload_offset"
    return start, length


def corrupt_payload(kovix, dest):
    """kovix with one byte of its zstd frame's content checksum changed."""
    data = bytearray(kovix.read_bytes())
    start, length = payload_span(data)
    data[start + length - 5] ^= 0x5A
    dest.write_bytes(bytes(data))
    return dest


def load_headers(image):
    """File offsets of the LOAD program headers, in table order."""
    phoff, = struct.unpack_from("<Q", image, 0x20)
    phnum, = struct.unpack_from("<H", image, 0x38)
    return [phoff + 56 * i for i in range(phnum)
            if struct.unpack_from("<I", image, phoff + 56 * i)[0] == 1]


def first_load_header(image):
    return load_headers(image)[0]


def tail_over_next_load(image):
    """The first LOAD's p_memsz reaches one byte into the next one's memory."""
    first, second = load_headers(image)[:2]
    paddr, = struct.unpack_from("<Q", image, first + 0x18)
    next_paddr, = struct.unpack_from("<Q", image, second + 0x18)
    struct.pack_into("<Q", image, first + 0x28, next_paddr - paddr + 1)


# Faults of a decompressed image that unpacks with a good checksum but cannot
# be loaded: each edits the probe's image (the relocation words already cleared).
IMAGE_FAULTS = {
    "not ELF": (lambda img: img.__setitem__(slice(0, 4), b"\0ELF"),
                "Kernel is not a valid ELF file"),
    "LOAD not 2 MiB aligned": (
        lambda img: struct.pack_into("<Q", img, first_load_header(img) + 0x30, 0x1000),
        "Alignment of LOAD segment isn't multiple of 2MB"),
    # The first 32-bit word read names a site one page below the image.
    "relocation outside": (lambda img: struct.pack_into("<I", img, len(img) - 4, 0x80FFF000),
                           "32-bit relocation outside of kernel!"),
    "no program headers": (lambda img: struct.pack_into("<H", img, 0x38, 0),
                           "Kernel has no LOAD segment"),
    # The entry as the link gave it, a virtual address in the kernel mapping.
    "virtual entry": (lambda img: struct.pack_into(
        "<Q", img, 0x18, 0xFFFFFFFF80000000 + struct.unpack_from("<Q", img, 0x18)[0]),
        "Kernel entry point lies outside of kernel"),
    "LOAD memory overlaps": (tail_over_next_load, "LOAD segments overlap"),
}


def bad_image_payload(kovix, dest, fault):
    """kovix whose payload decompresses, checksum intact, to the probe's image
    with one of IMAGE_FAULTS. Each fault is met before the relocation lists
    are read or at their first word, so their words are cleared first: that
    makes room for the edit within the frame's place. The new frame is padded
    up to the payload's trailer."""
    data = bytearray(kovix.read_bytes())
    start, length = payload_span(data)
    frame = bytes(data[start:start + length - 4])
    image = bytearray(subprocess.run(["zstd", "-d", "-c", "-q"], input=frame,
                                     stdout=subprocess.PIPE, check=True).stdout)
    pos, ends = len(image) - 4, 0
    while ends < 2:  # the 32-bit list, then the 64-bit list, each ended by a 0 word
        word, = struct.unpack_from("<I", image, pos)
        ends += word == 0
        struct.pack_into("<I", image, pos, 0)
        pos -= 4
    IMAGE_FAULTS[fault][0](image)
    new = payload_tool.compress(bytes(image), 19)
    assert len(new) <= len(frame), f"the edited frame needs {len(new) - len(frame)} more bytes"
    data[start:start + len(frame)] = new.ljust(len(frame), b"\0")
    dest.write_bytes(bytes(data))
    return dest


@pytest.mark.parametrize("fault", sorted(IMAGE_FAULTS))
def test_unloadable_kernel_proper_returns_to_the_firmware(vm, kovix, consts, fault):
    # OVMF starts kovix from the ESP; the unpacker's fault ends as a
    # decompression failure, and the firmware goes on to its shell.
    bad = bad_image_payload(kovix, vm.path("kovix-bad"), fault)
    res = vm.boot_efi(bad, fail_on=(), end=harness.any_of(harness.SHELL_BANNER,
                                                          harness.NO_BOOT_OPTION, harness.END_LINE))
    text = res.text
    if fault == "relocation outside" and "PROBE=" in text:
        rep = probe_report.parse(text)
        if rep.int("virt_offset") == consts["KERNEL_LINK_BASE"]:
            pytest.skip("the random virtual offset was the link base: no relocation list is read")
    lines = ["EFI stub: WARNING: Decompression failed: " + IMAGE_FAULTS[fault][1],
             "EFI stub: ERROR: Failed to decompress kernel",
             "EFI stub: ERROR: efi_stub_entry() failed!"]
    at = [text.find(line) for line in lines]
    assert -1 not in at and at == sorted(at), text[-3000:]
    assert "PROBE=" not in text
    assert re.search(r"BdsDxe: failed to start Boot[0-9A-F]{4}\b", text[at[-1]:]), text[-3000:]


@pytest.mark.parametrize("cmdline", ["console=ttyS0", "quiet"])
def test_corrupted_payload_returns_to_the_firmware(vm, kovix, cmdline):
    bad = corrupt_payload(kovix, vm.path("kovix-corrupt"))
    # The firmware goes on to its next boot option and ends in its shell.
    res = vm.boot(kernel=bad, append=cmdline, end=harness.any_of(*harness.FAIL_BOOT))
    text = res.text
    warn = "EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt"
    err = "EFI stub: ERROR: Failed to decompress kernel"
    assert err in text
    assert "PROBE=" not in text
    if cmdline == "quiet":
        assert warn not in text, "quiet shows errors only"
    else:
        assert warn in text and text.index(warn) < text.index(err)


@pytest.mark.parametrize("cmdline,info_shown", [
    ("mem=1G", False),
    ("efi=debug mem=1G", True),
    ("quiet efi=debug mem=1G", True),
    ("efi=debug quiet mem=1G", False),
])
def test_log_level_options(vm, kovix, cmdline, info_shown):
    res = vm.boot(kernel=kovix, append=cmdline)
    rep = probe_report.parse(res.text)
    assert rep.cmdline == cmdline.encode()
    before = res.text[:res.text.index("PROBE=")]
    info = "EFI stub: mem= detected on the kernel command line - disabling physical KASLR"
    assert (info in before) == info_shown


def test_quiet_keeps_errors(vm, kovix):
    line = "quiet " + " ".join(f"x{i:04d}" for i in range(420))
    res = vm.boot(kernel=kovix, append=line)
    probe_report.parse(res.text)
    assert "EFI stub: ERROR: Command line is too long: truncated to" in res.text
