"""Paths and settings the boot tests share: where the build lives, which
firmware files and signing material to use. Change a value here, or through
the environment variable named beside it, not at the call sites."""
import os
from pathlib import Path

TOP = Path(os.environ.get("VELMORN_TOP", Path(__file__).resolve().parents[3]))
BUILD = Path(os.environ.get("VELMORN_BUILD", TOP / "build"))

QEMU = os.environ.get("VELMORN_QEMU", "qemu-system-x86_64")
OVMF_DIR = Path("/usr/share/OVMF")
OVMF_CODE = OVMF_DIR / "OVMF_CODE_4M.fd"
OVMF_VARS = OVMF_DIR / "OVMF_VARS_4M.fd"
OVMF_SNAKEOIL_CODE = OVMF_DIR / "OVMF_CODE_4M.snakeoil.fd"
OVMF_SNAKEOIL_VARS = OVMF_DIR / "OVMF_VARS_4M.snakeoil.fd"
OVMF32_CODE = OVMF_DIR / "OVMF32_CODE_4M.secboot.fd"
OVMF32_VARS = OVMF_DIR / "OVMF32_VARS_4M.fd"
SEABIOS = Path("/usr/share/seabios/bios-256k.bin")
# SeaBIOS's copy of the screen on the serial port: off unless asked for (harness/qemu.py).
SEABIOS_SCREEN = os.environ.get("VELMORN_SEABIOS_SCREEN") == "1"

# Debian's snakeoil Secure Boot keys: the PK/KEK/db of OVMF_VARS_4M.snakeoil.fd.
SNAKEOIL_KEY = Path(os.environ.get("VELMORN_SNAKEOIL_KEY", "/usr/share/ovmf/PkKek-1-snakeoil.key"))
SNAKEOIL_CERT = Path(os.environ.get("VELMORN_SNAKEOIL_CERT", "/usr/share/ovmf/PkKek-1-snakeoil.pem"))
# The passphrase of SNAKEOIL_KEY; the one place it is written down.
SNAKEOIL_KEY_PASSWORD = os.environ.get("VELMORN_SNAKEOIL_PASSWORD", "snakeoil")

# Seconds a boot may take before the test fails with the serial log (TCG, no KVM).
DEFAULT_TIMEOUT = float(os.environ.get("VELMORN_BOOT_TIMEOUT", "120"))
DEFAULT_MEMORY = os.environ.get("VELMORN_VM_MEMORY", "512M")
