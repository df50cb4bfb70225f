"""kovix on the boot-protocol road: GRUB for BIOS (i386-pc) under SeaBIOS loads
build/kovix/kovix with its `linux` command and enters the 32-bit entry; the
startup head brings up long mode, copies the image, and the probe reports
what the kernel proper was handed."""
import re
import struct
import subprocess

import pytest

import harness
import probe_report
from test_kovix_efi import IMAGE_FAULTS, bad_image_payload
from test_kovix_image import elf_symbols

MiB = 1 << 20
GiB = 1 << 30
GRUB_PC = "/usr/lib/grub/i386-pc"


@pytest.fixture(scope="module")
def kovix():
    return harness.built("kovix/kovix")


def grub_disk(tmp_path, kovix, cmdline):
    """A BIOS boot disk: GRUB's boot sector, then a standalone core image
    whose memdisk holds the configuration and the kernel image."""
    cfg = tmp_path / "grub.cfg"
    cfg.write_text("set timeout=0\nserial --unit=0 --speed=115200\nterminal_output serial\n"
                   f"linux (memdisk)/kovix {cmdline.replace('$', chr(92) + '$')}\nboot\n")
    core = tmp_path / "core.img"
    subprocess.run(["grub-mkstandalone", "-O", "i386-pc", "-o", str(core),
                    "--install-modules=linux normal serial terminal memdisk tar boot",
                    "--modules=linux serial terminal memdisk tar boot biosdisk",
                    "--locales=", "--fonts=", "--themes=",
                    f"boot/grub/grub.cfg={cfg}", f"kovix={kovix}"], check=True, capture_output=True)
    disk = tmp_path / "bios.img"
    disk.write_bytes((open(f"{GRUB_PC}/boot.img", "rb").read() + core.read_bytes()).ljust(8 * MiB, b"\0"))
    return harness.Disk(disk, interface="ahci")


def test_32bit_entry_reaches_the_probe_from_the_copy(vm, kovix, tmp_path):
    r = vm.boot(firmware=harness.SEABIOS, disks=[grub_disk(tmp_path, kovix,
                "earlyprintk=serial,ttyS0,115200 nokaslr")], timeout=120)
    assert "KASLR disabled: 'nokaslr' on cmdline." in r.text
    rep = probe_report.parse(r.text)
    # GRUB loads the protected-mode part at 1 MiB: the output is raised to the link base.
    assert rep.int("load_addr") == 16 * MiB
    assert rep.int("paging_levels") == 4
    assert rep.relocations_ok
    # The kernel proper still runs on the start-up tables the 32-bit entry built
    # in the copy's page-table area, so the copy sits at base + init_size - span.
    data = kovix.read_bytes()
    syms = elf_symbols(harness.BUILD / "kovix" / "kovix.elf")
    init_size = struct.unpack_from("<I", data, 0x260)[0]
    target = 16 * MiB + init_size - (syms["_end"] - syms["_head"])
    assert rep.int("cr3") & ~0xFFF == target + syms["_pgtable"] - syms["_head"]


def test_output_above_4g_is_mapped_by_the_page_fault_handler(vm, kovix, tmp_path):
    # Everything below 4 GiB above the link base is reserved: the placement can
    # only pick RAM that the start-up tables (4 GiB) do not map.
    r = vm.boot(firmware=harness.SEABIOS, memory="6G", timeout=150, disks=[grub_disk(
        tmp_path, kovix, "earlyprintk=serial,ttyS0,115200 memmap=0xff000000$0x1000000")])
    rep = probe_report.parse(r.text)
    load = rep.int("load_addr")
    assert load >= 4 * GiB and load % (2 * MiB) == 0
    assert any(t == 1 and a <= load and load + rep.int("image_size") <= a + n for a, n, t in rep.e820)
    assert rep.relocations_ok


def test_processor_without_long_mode_halts_without_output(vm, kovix, tmp_path):
    m = vm.machine(firmware=harness.SEABIOS, cpu="qemu32",
                   disks=[grub_disk(tmp_path, kovix, "earlyprintk=serial,ttyS0,115200 nokaslr")])
    m.start()
    # GRUB's banner reaches the serial port through SeaBIOS's screen mirror,
    # which may move the cursor back to the line start in the middle of it
    # (seen under load: "W\relcome to GRUB!").
    banner = m.wait_for(r"\r*".join(map(re.escape, "Welcome to GRUB!")), timeout=60)
    with pytest.raises(harness.BootError) as e:
        m.wait_for(r"KASLR|PROBE=|Stopping|rror", timeout=25)
    # A timeout, not a reset (QEMU runs with -no-reboot) or any text of ours.
    assert f"within {harness.scaled(25):.0f} s" in str(e.value)
    assert m.proc.poll() is None
    after = m.text[banner.end():]
    assert not re.search(r"[^\s]", after), after


@pytest.mark.parametrize("fault", ["not ELF", "virtual entry"])
def test_unloadable_kernel_proper_prints_its_fault_then_halts(vm, kovix, tmp_path, fault):
    # The payload unpacks with a good checksum but cannot be loaded: the
    # unpacker's callback on this road is the boot console's fatal stop.
    bad = bad_image_payload(kovix, tmp_path / "kovix-bad", fault)
    m = vm.machine(firmware=harness.SEABIOS, disks=[grub_disk(tmp_path, bad,
                   "earlyprintk=serial,ttyS0,115200 nokaslr")])
    m.start()
    halt = m.wait_for(r"\r?\n\r?\n" + re.escape(IMAGE_FAULTS[fault][1]) +
                      r"\r?\n\r?\n -- System halted", fail_on=(r"PROBE=",))
    with pytest.raises(harness.BootError) as e:
        m.wait_for(r"(?s)System halted.*\S", timeout=5)
    # A timeout: no reset (QEMU runs with -no-reboot), no further text.
    assert f"within {harness.scaled(5):.0f} s" in str(e.value)
    assert m.proc.poll() is None
    assert not re.search(r"\S", m.text[halt.end():])
