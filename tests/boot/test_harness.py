"""The boot harness itself against real firmware: a converted EFI application
runs relocated, disks and the firmware shell work, each firmware variant
starts, Secure Boot checks signatures, swtpm gives OVMF a TPM."""
import os
import re
import subprocess
import uuid
from pathlib import Path

import pytest

import harness


def test_converted_application_runs_relocated(vm, artefact):
    r = vm.boot_efi(artefact("tests/hello.efi"), timeout=60)
    assert "velmorn-test-app: hello" in r.text
    assert re.search(r"(?m)^relocated=yes\r?$", r.text), "base relocations were not applied"
    assert re.search(r"(?m)^data=ok\r?$", r.text)
    assert r.debug_exit == 0
    # How OVMF renders EFI_LIGHTRED (0x0C): the console reader must see it as 0x0C.
    assert harness.LIGHTRED_ESCAPE + "velmorn-test-app: light red" in r.raw
    assert r.attr_of("velmorn-test-app: light red") == harness.EFI_LIGHTRED
    assert r.attr_of("relocated=yes") == harness.EFI_LIGHTGRAY


@pytest.mark.parametrize("firmware", [harness.OVMF, harness.OVMF32], ids=lambda f: f.name)
def test_shell_runs_startup_nsh_from_gpt_esp(vm, firmware):
    guid = uuid.UUID("4f9a2c1e-7d3b-4e8a-9c61-0b5d2e7f8a13")
    disk, part = vm.esp_disk({"startup.nsh": harness.startup_nsh("echo marker-%1 startup", "reset -s")},
                             part_guid=guid)
    r = vm.boot(firmware=firmware, disks=[disk], end=r"(?m)^marker- startup", fail_on=(), timeout=90)
    # The shell's mapping table names the partition by the GUID we wrote.
    assert f"HD(1,GPT,{str(guid).upper()},0x800," in r.text
    assert r.text.count("seconds to skip") == 1, "the countdown was not answered"


def test_secure_boot_accepts_only_signed_images(vm, artefact, tmp_path):
    app = artefact("tests/hello.efi")
    signed = harness.sign_image(app, tmp_path / "hello-signed.efi")
    ok, out = harness.verify_image(signed)
    assert ok, out
    assert not harness.verify_image(app)[0]
    r = vm.boot_efi(signed, firmware=harness.OVMF_SECURE_BOOT, timeout=90)
    assert re.search(r"(?m)^relocated=yes\r?$", r.text)
    r = vm.boot_efi(app, firmware=harness.OVMF_SECURE_BOOT, disk_name="unsigned.img",
                    end=harness.SECURE_BOOT_REFUSED, fail_on=(), timeout=90)
    assert "velmorn-test-app" not in r.text


def test_swtpm_gives_firmware_a_tpm(vm, swtpm):
    disk = vm.fat({"startup.nsh": harness.startup_nsh("dh -p Tcg2", "echo listed")})
    r = vm.boot(disks=[disk], tpm=swtpm, end=r"(?m)^listed", fail_on=(), timeout=90)
    assert re.search(r"(?m)^\s*[0-9A-F]+: Tcg2", r.text), "no handle carries EFI_TCG2_PROTOCOL"


# Where the boot sector below stops: the address just past its hlt.
BOOT_SECTOR_HALT = 0x7C26


def boot_sector_disk(path, text, exit_code=None):
    """A disk whose boot sector (real mode at 0:7C00) writes text to COM1
    itself, polling the line status register, then writes exit_code to
    isa-debug-exit or, without one, halts with interrupts off."""
    done = [0xB0, exit_code, 0xE6, 0xF4] if exit_code is not None else [0x90] * 4
    code = bytes([
        0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0xFC,  # cli; ds = 0; cld
        0xBE, 0x28, 0x7C,                    # si = 0x7C28, the text
        0xBA, 0xFD, 0x03,                    # dx = 0x3FD, COM1's line status
        0xAC, 0x84, 0xC0, 0x74, 0x10,        # next: al = [si++]; 0 ends it
        0x88, 0xC4,                          # ah = al
        0xEC, 0xA8, 0x20, 0x74, 0xFB,        # until the holding register is empty
        0x88, 0xE0, 0xB2, 0xF8, 0xEE,        # out 0x3F8, ah
        0xB2, 0xFD, 0xEB, 0xEB,              # dx = 0x3FD; next
        *done,                               # out 0xF4, exit_code (or nops)
        0xF4, 0xEB, 0xFD,                    # 0x7C25: hlt; jmp 0x7C25
    ])
    assert len(code) == 0x28 and BOOT_SECTOR_HALT == 0x7C00 + len(code) - 2
    sector = (code + text.encode() + b"\0").ljust(510, b"\0") + b"\x55\xAA"
    Path(path).write_bytes(sector.ljust(1 << 20, b"\0"))
    return Path(path)


def test_seabios_starts_the_boot_sector_and_keeps_the_screen_off_serial(vm):
    disk = boot_sector_disk(vm.path("boot.img"), "velmorn-boot-sector\r\n", exit_code=0x31)
    r = vm.boot(firmware=harness.SEABIOS, disks=[disk], end=r"velmorn-boot-sector\r\n", fail_on=(),
                timeout=30, wait_exit=10)
    assert r.debug_exit == 0x31
    # SeaBIOS's banner and boot messages are screen text: the machine has no
    # copy of the screen on its serial port, only what the sector wrote.
    assert r.raw == "velmorn-boot-sector\r\n"


def test_timeout_fails_fast_with_the_log(vm):
    disk = boot_sector_disk(vm.path("boot.img"), "velmorn-boot-sector\r\n")
    with pytest.raises(harness.BootError) as e:
        vm.boot(firmware=harness.SEABIOS, disks=[disk], end="never-printed", timeout=8)
    assert "velmorn-boot-sector" in str(e.value) and f"within {harness.scaled(8):.0f} s" in str(e.value)


def test_wait_halted_ends_on_the_stop_or_on_qemu_ending(vm):
    m = vm.machine(firmware=harness.SEABIOS, disks=[boot_sector_disk(vm.path("halt.img"), "")], qmp=True)
    m.start()
    regs = m.wait_halted(timeout=30)
    assert regs["HLT"] == 1 and regs["EIP"] == BOOT_SECTOR_HALT and not regs["EFL"] & 0x200
    # QEMU ending (here through isa-debug-exit) fails the wait at once.
    m = vm.machine(firmware=harness.SEABIOS, disks=[boot_sector_disk(vm.path("exit.img"), "", 0x31)], qmp=True)
    m.start()
    with pytest.raises(harness.BootError, match="QEMU ended"):
        m.wait_halted(timeout=30)


def test_workers_wait_by_the_controllers_time_factor():
    """Under xdist the controller times one reference boot per worker before
    any test runs; a worker that timed its own would do it beside the other
    workers' boots, and each worker would wait by a different factor."""
    count = os.environ.get("PYTEST_XDIST_WORKER_COUNT")
    if not count:
        pytest.skip("the run has no xdist workers")
    assert harness.timing.measured()
    assert f"slowest of {count} reference boot(s)" in harness.timing.describe()


# --- host-side checks of the disk and console helpers ------------------------

def test_gpt_disk_reads_back_with_sfdisk(tmp_path):
    guid = uuid.UUID("11111111-2222-3333-4444-555555555555")
    fat = harness.fat_image(tmp_path / "fs.img", {"EFI/BOOT/BOOTX64.EFI": b"MZ" + bytes(100),
                                                   "loader/addons/": None})
    parts = [harness.Partition(data=fat, unique_guid=guid, name="ESP"),
             harness.Partition(harness.LINUX_DATA_TYPE_GUID, size_mb=2, name="root")]
    disk = harness.gpt_disk(tmp_path / "disk.img", parts)
    out = subprocess.run(["sfdisk", "--verify", str(disk)], capture_output=True, text=True)
    assert out.returncode == 0 and "No errors detected" in out.stdout, out.stdout + out.stderr
    dump = subprocess.run(["sfdisk", "-d", str(disk)], capture_output=True, text=True, check=True).stdout
    assert f"uuid={str(guid).upper()}" in dump and "type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B" in dump
    assert 'name="root"' in dump
    assert harness.fat_read(disk, "EFI/BOOT/BOOTX64.EFI", offset=parts[0].offset) == b"MZ" + bytes(100)


def test_console_attributes_and_stripping():
    raw = ("\x1b[2J\x1b[01;01H" + harness.LIGHTRED_ESCAPE + "bad: thing\r\n" +
           "\x1b[0m\x1b[37m\x1b[40mplain \x1b[1m\x1b[33m\x1b[40mwarn\x1b[0m\x1b[37m\x1b[40m")
    assert harness.strip_ansi(raw) == "bad: thing\r\nplain warn"
    assert harness.attr_of(raw, "bad: thing") == 0x0C
    assert harness.attr_of(raw, "plain") == 0x07
    assert harness.attr_of(raw, "warn") == 0x0E
    assert harness.attr_of(raw, "absent") is None
