#!/usr/bin/python3
"""Boots one EFI image in QEMU with OVMF for `make run`: the image becomes the
removable-media loader of a FAT disk, the serial console goes to the terminal,
and QEMU is ended once the probe kernel has printed END (it exits through
isa-debug-exit itself) or the firmware reports that the image returned."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
END = re.compile(rb"(?m)^END\r?\n")
RETURNED = re.compile(rb'BdsDxe: failed to start Boot[0-9A-F]{4} "[^"]*" from [^\r\n]*: ([A-Za-z ]+)\r')


def make_disk(image, workdir):
    disk = workdir / "esp.img"
    disk.unlink(missing_ok=True)
    size = max(16, os.path.getsize(image) * 5 // 4 // (1 << 20) + 4)
    with open(disk, "wb") as f:
        f.truncate(size << 20)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
    for cmd in (["mformat", "-i", disk, "-v", "ESP", "::"], ["mmd", "-i", disk, "::/EFI", "::/EFI/BOOT"],
                ["mcopy", "-i", disk, image, "::/EFI/BOOT/BOOTX64.EFI"]):
        subprocess.run([str(c) for c in cmd], check=True, env=env)
    return disk


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("image")
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--timeout", type=float, default=float(os.environ.get("RUN_TIMEOUT", "0")),
                    help="seconds before QEMU is ended (0: no limit)")
    ap.add_argument("qemu_args", nargs="*", help="more QEMU arguments (after --)")
    a = ap.parse_args()
    work = Path(a.workdir)
    work.mkdir(parents=True, exist_ok=True)
    disk = make_disk(a.image, work)
    shutil.copyfile(OVMF_VARS, work / "vars.fd")
    cmd = ["qemu-system-x86_64", "-machine", "q35", "-m", "512M", "-nographic", "-nic", "none", "-no-reboot",
           "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
           "-drive", f"if=pflash,format=raw,unit=1,file={work / 'vars.fd'}",
           "-drive", f"if=none,id=esp,format=raw,file={disk}", "-device", "virtio-blk-pci,drive=esp,bootindex=1",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", *a.qemu_args]
    print("+ " + " ".join(cmd), flush=True)
    qemu = subprocess.Popen(cmd, stdout=subprocess.PIPE)
    seen = b""
    deadline = time.monotonic() + a.timeout if a.timeout else None
    outcome = None
    os.set_blocking(qemu.stdout.fileno(), False)
    while True:
        running = qemu.poll() is None
        try:
            data = os.read(qemu.stdout.fileno(), 65536)
        except BlockingIOError:
            data = None
        if not running and not data:
            break                         # QEMU has ended and its output is drained
        if data:
            sys.stdout.buffer.write(data)
            sys.stdout.flush()
            seen = (seen + data)[-65536:]
            if END.search(seen):
                outcome = "END"
            elif (m := RETURNED.search(seen)):
                outcome = "returned: " + m.group(1).decode()
        else:
            time.sleep(0.05)
        if outcome == "END":
            try:
                qemu.wait(timeout=10)     # the probe exits QEMU through isa-debug-exit
            except subprocess.TimeoutExpired:
                pass
            break
        if outcome or (deadline and time.monotonic() > deadline):
            break
    if qemu.poll() is None:
        qemu.terminate()
        qemu.wait()
    sys.stdout.buffer.write(b"\x1b[0m\r\n")
    print(f"run-vm: {outcome or 'stopped'} (serial as above)")
    return 0 if outcome else 1


if __name__ == "__main__":
    sys.exit(main())
