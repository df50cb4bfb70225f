"""kovix on the boot-protocol road: GRUB for BIOS (i386-pc) under SeaBIOS loads
build/kovix/kovix with its `linux` command and enters the 32-bit entry; the
startup head brings up long mode, copies the image, and the probe reports
what the kernel proper was handed."""
import re
import struct

import pytest

import harness
import probe_report
from test_kovix_efi import IMAGE_FAULTS, bad_image_payload
from test_kovix_image import elf_symbols

MiB = 1 << 20
GiB = 1 << 30


@pytest.fixture(scope="module")
def kovix():
    return harness.built("kovix/kovix")


def grub_disk(tmp_path, kovix, cmdline):
    """A BIOS boot disk whose GRUB loads the kernel image from its memdisk."""
    linux = f"linux (memdisk)/kovix {cmdline.replace('$', chr(92) + '$')}"
    return harness.Disk(harness.grub_pc_disk(tmp_path / "bios.img", [linux], files={"kovix": kovix}),
                        interface="ahci")


def halted_in(image, pc, head):
    """The kovix.elf symbol whose code holds the hlt a processor halted on
    (its pc points just past it) in image, whose _head runs at head; None
    when that byte is no hlt."""
    syms = elf_symbols(harness.BUILD / "kovix" / "kovix.elf")
    at = pc - head + syms["_head"] - 1  # the image is linked at its file offsets
    if image.read_bytes()[at] != 0xF4:
        return None
    return max((a, name) for name, a in syms.items() if a <= at)[1]


def copy_base(kovix):
    """Where the head's copy of the image starts when GRUB loaded it no higher
    than the link base: base (raised to the link base, 16 MiB) + init_size -
    image span."""
    syms = elf_symbols(harness.BUILD / "kovix" / "kovix.elf")
    init_size = struct.unpack_from("<I", kovix.read_bytes(), 0x260)[0]
    return 16 * MiB + init_size - (syms["_end"] - syms["_head"])


def test_32bit_entry_reaches_the_probe_from_the_copy(vm, kovix, tmp_path):
    r = vm.boot(firmware=harness.SEABIOS, disks=[grub_disk(tmp_path, kovix,
                "earlyprintk=serial,ttyS0,115200 nokaslr")], timeout=120)
    assert "KASLR disabled: 'nokaslr' on cmdline." in r.text
    rep = probe_report.parse(r.text)
    # GRUB loads the protected-mode part at its preferred address, the link base:
    # the output stays there.
    assert rep.int("load_addr") == 16 * MiB
    assert rep.int("paging_levels") == 4
    assert rep.relocations_ok
    # The kernel proper still runs on the start-up tables the 32-bit entry built
    # in the copy's page-table area, so the copy sits at base + init_size - span.
    syms = elf_symbols(harness.BUILD / "kovix" / "kovix.elf")
    assert rep.int("cr3") & ~0xFFF == copy_base(kovix) + syms["_pgtable"] - syms["_head"]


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
    m = vm.machine(firmware=harness.SEABIOS, cpu="qemu32", qmp=True,
                   disks=[grub_disk(tmp_path, kovix, "earlyprintk=serial,ttyS0,115200 nokaslr")])
    m.start()
    # GRUB's own line right before `boot`: everything after it is kovix's.
    booting = m.wait_for(harness.GRUB_BOOTING, timeout=60)
    # Halted in the head's stop, not reset (QEMU runs with -no-reboot) or
    # stopped elsewhere; ebp holds the run-time _head there.
    regs = m.wait_halted(timeout=25)
    assert halted_in(kovix, regs["EIP"], regs["EBP"]) == "head_halt_32", f"halted at {regs['EIP']:#x}"
    m.stop()  # the serial log to its end
    after = m.text[booting.end():]
    assert not re.search(r"\S", after), after


@pytest.mark.parametrize("fault", ["not ELF", "virtual entry"])
def test_unloadable_kernel_proper_prints_its_fault_then_halts(vm, kovix, tmp_path, fault):
    # The payload unpacks with a good checksum but cannot be loaded: the
    # unpacker's callback on this road is the boot console's fatal stop.
    bad = bad_image_payload(kovix, tmp_path / "kovix-bad", fault)
    m = vm.machine(firmware=harness.SEABIOS, qmp=True, disks=[grub_disk(tmp_path, bad,
                   "earlyprintk=serial,ttyS0,115200 nokaslr")])
    m.start()
    halt = m.wait_for(r"\r?\n\r?\n" + re.escape(IMAGE_FAULTS[fault][1]) +
                      r"\r?\n\r?\n -- System halted", fail_on=(r"PROBE=",))
    # The boot console's stop in the head's copy: no reset (QEMU runs with
    # -no-reboot), no further text.
    regs = m.wait_halted(timeout=10)
    where = halted_in(bad, regs["RIP"], copy_base(bad))
    assert where in ("fatal_error", "fatal_error_fmt", "boot_halt"), f"halted at {regs['RIP']:#x} ({where})"
    m.stop()
    assert not re.search(r"\S", m.text[halt.end():])
