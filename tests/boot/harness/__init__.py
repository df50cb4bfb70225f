"""Shared boot-test harness: disks, GRUB images, QEMU with OVMF/SeaBIOS, serial
capture, QMP, Secure Boot signing and swtpm. See tests/boot/README for the API."""
from . import settings, timing
from .console import (EFI_LIGHTGRAY, EFI_LIGHTRED, EFI_YELLOW, LIGHTRED_ESCAPE, Run, attr_of,
                      report, runs, strip_ansi)
from .disk import (ESP_TYPE_GUID, LINUX_DATA_TYPE_GUID, Partition, esp_disk, fat_image, fat_list,
                   fat_read, gpt_disk)
from .qemu import (END_LINE, FAIL_BOOT, FIRMWARES, OVMF, OVMF32, OVMF_SECURE_BOOT, SEABIOS,
                   SHELL_BANNER, STUB_HALT, SECURE_BOOT_REFUSED, NO_BOOT_OPTION, BootError, BootResult, Disk, Firmware, Machine, any_of, boot)
from .grub import GRUB_BOOTING, grub_efi, grub_pc_disk
from .signing import sign_image, verify_image
from .tpm import Swtpm
from .settings import BUILD, TOP
from .timing import scaled


def built(rel):
    """Path of a build artefact (relative to build/ or absolute). A missing one
    skips the test on a developer's machine and fails it under CI, where every
    artefact must have been built."""
    import os
    from pathlib import Path
    import pytest
    p = Path(rel) if Path(rel).is_absolute() else BUILD / rel
    if not p.exists():
        msg = f"{p} is not built"
        if os.environ.get("CI") or os.environ.get("VELMORN_REQUIRE_ARTEFACTS"):
            pytest.fail(msg)
        pytest.skip(msg)
    return p


def startup_nsh(*lines):
    """A startup.nsh for the firmware shell (CR LF lines); put it at the root of a FAT
    disk whose boot options all fail, e.g. fat_image(p, {"startup.nsh": startup_nsh(...)})."""
    return ("\r\n".join(lines) + "\r\n").encode()
