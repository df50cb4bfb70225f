"""NMIs during kovix's unpack on the boot-protocol road: the boot exception
handlers count an NMI that arrives while the kernel proper is decompressed and
the extraction driver reports it before handing over. The image is the big
probe variant (mk/kovix-big.mk), whose unpack lasts seconds under TCG, so an
NMI sent from the QEMU monitor right after the driver's last line before the
unpack lands inside it (about 2 s of unpack; the NMIs go in within 0.2 s).
The payload's zstd frame carries a checksum that the unpacker verifies, so an
NMI path that disturbs the decode fails the boot instead of passing unnoticed.
The image needs about 96 MiB of RAM (GRUB runs out of memory at 64 MiB)."""
import socket
import subprocess
import time

import pytest

import harness
import probe_report
from test_kovix_bootproto import GRUB_PC

MiB = 1 << 20

BEFORE_UNPACK = r"KASLR disabled: 'nokaslr' on cmdline\.\r?\n"
NMI_LINE = "Spurious early NMIs ignored: "
NMI_GAP = 0.1


@pytest.fixture(scope="module")
def kovix_big():
    return harness.built("kovix-big/kovix")


def grub_disks(tmp_path, kovix, cmdline):
    """GRUB for BIOS on the first disk, kovix on a FAT second disk: a core
    image must fit in conventional memory, so it cannot carry the big image."""
    cfg = tmp_path / "grub.cfg"
    cfg.write_text("set timeout=0\nserial --unit=0 --speed=115200\nterminal_output serial\n"
                   f"linux (hd1)/kovix {cmdline}\nboot\n")
    core = tmp_path / "core.img"
    subprocess.run(["grub-mkstandalone", "-O", "i386-pc", "-o", str(core),
                    "--install-modules=linux normal serial terminal memdisk tar boot fat biosdisk",
                    "--modules=linux serial terminal memdisk tar boot biosdisk fat",
                    "--locales=", "--fonts=", "--themes=", f"boot/grub/grub.cfg={cfg}"],
                   check=True, capture_output=True)
    boot = tmp_path / "bios.img"
    boot.write_bytes((open(f"{GRUB_PC}/boot.img", "rb").read() + core.read_bytes()).ljust(8 * MiB, b"\0"))
    data = harness.fat_image(tmp_path / "kovix.img", {"kovix": kovix}, label="KOVIX")
    return [harness.Disk(boot, interface="ahci"), harness.Disk(data, interface="virtio")]


def monitor(path, command, timeout=10):
    """Sends one command to QEMU's human monitor on a Unix socket."""
    deadline = time.monotonic() + harness.scaled(timeout)
    while True:
        try:
            s = socket.socket(socket.AF_UNIX)
            s.connect(str(path))
            break
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    with s:
        s.settimeout(harness.scaled(timeout))
        s.sendall(command.encode() + b"\n")
        got = b""
        # The monitor echoes the command and prompts again once it ran it.
        while got.count(b"(qemu)") < 2:
            data = s.recv(4096)
            if not data:
                break
            got += data
    return got.decode("latin-1")


@pytest.mark.parametrize("nmis", [0, 1, 3])
def test_nmis_during_the_unpack_are_counted_and_reported(vm, kovix_big, tmp_path, nmis):
    sock = tmp_path / "monitor.sock"
    m = vm.machine(firmware=harness.SEABIOS, memory="512M",
                   disks=grub_disks(tmp_path, kovix_big, "earlyprintk=serial,ttyS0,115200 nokaslr"),
                   extra_args=["-monitor", f"unix:{sock},server=on,wait=off"])
    m.start()
    # The driver's last line before the unpack.
    m.wait_for(BEFORE_UNPACK, timeout=240)
    for i in range(nmis):
        # A second NMI raised before the processor took the first merges with it;
        # a loaded host takes longer to run the processor that far.
        if i:
            time.sleep(harness.scaled(NMI_GAP))
        monitor(sock, "nmi")
    sent = time.monotonic() - m._t0
    r = m.run_to(timeout=240)
    start = r.time_of(BEFORE_UNPACK)
    timing = (f"NMIs sent {sent - start:.2f} s after the line before the unpack, report "
              f"{r.time_of('Spurious|PROBE=') - start:.2f} s after it")
    if nmis:
        assert f"{NMI_LINE}{nmis}\n" in r.text.replace("\r", ""), timing
        # Reported before the hand-over, so ahead of everything the probe prints.
        assert r.text.index(NMI_LINE) < r.text.index("PROBE=")
    else:
        assert NMI_LINE not in r.text
    rep = probe_report.parse(r.text)
    assert rep.relocations_ok
    assert r.debug_exit == 0x10
