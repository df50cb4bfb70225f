"""kovix's decompressor console and ACPI hand-over on the boot-protocol road
(GRUB for BIOS under SeaBIOS): the port and speed that earlyprintk= and
console= name, as QEMU's UARTs see them, and the RSDP the extraction driver
puts into the block when the loader gives none."""
import re

import pytest

import harness
import probe_report
from test_kovix_bootproto import grub_disk


@pytest.fixture(scope="module")
def kovix():
    return harness.built("kovix/kovix")


def speeds(trace):
    return [int(b) for b in re.findall(r"serial_update_parameters baudrate=(\d+)", trace.read_text())]


@pytest.mark.parametrize("cmdline,speed", [
    ("earlyprintk=serial,ttyS1,38400 nokaslr", 38400),
    ("earlyprintk=vga console=uart8250,io,0x2f8,57600 nokaslr", 57600),
], ids=["earlyprintk", "console"])
def test_console_on_the_named_port_at_the_named_speed(vm, kovix, tmp_path, cmdline, speed):
    com2 = tmp_path / "com2.log"
    trace = tmp_path / "trace.log"
    r = vm.boot(firmware=harness.SEABIOS, disks=[grub_disk(tmp_path, kovix, cmdline)], timeout=120,
                extra_args=["-serial", f"file:{com2}", "-trace", "serial_update_parameters",
                            "-D", str(trace)])
    # The decompressor's own lines go to the second UART only; the probe keeps COM1.
    assert "KASLR disabled: 'nokaslr' on cmdline." in com2.read_text("latin-1")
    assert "KASLR disabled" not in r.text
    assert speed in speeds(trace)
    rep = probe_report.parse(r.text)
    # GRUB hands over no RSDP: the driver's BIOS-area scan agrees with the probe's own.
    assert rep.int("bp.acpi_rsdp_addr") == rep.int("rsdp.bios") != 0


def test_console_without_speed_keeps_the_speed_grub_set(vm, kovix, tmp_path):
    # GRUB runs COM1 at 115200 (divisor 1); the decompressor reads the divisor
    # latch back and programs the same speed, so its lines stay readable.
    trace = tmp_path / "trace.log"
    r = vm.boot(firmware=harness.SEABIOS, timeout=120,
                disks=[grub_disk(tmp_path, kovix, "console=uart,io,0x3f8 nokaslr")],
                extra_args=["-trace", "serial_update_parameters", "-D", str(trace)])
    assert "KASLR disabled: 'nokaslr' on cmdline." in r.text
    assert speeds(trace)[-1] == 115200
