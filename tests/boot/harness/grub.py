"""GRUB images for the boot tests, all built with grub-mkstandalone: a BIOS
boot disk (i386-pc under SeaBIOS) and EFI applications (x86_64-efi,
i386-efi). Every configuration ends by echoing BOOT_MARKER right before
`boot`, so a test can wait for GRUB_BOOTING, a line GRUB writes itself:
GRUB's banner and menus are screen text, which under SeaBIOS reaches the
serial port only through its copy of the screen (off in the harness).
Whatever follows the marker comes from `boot` and the kernel it starts."""
import re
import subprocess
from pathlib import Path

GRUB_PC_DIR = Path("/usr/lib/grub/i386-pc")
BOOT_MARKER = "velmorn-grub: booting"
# The marker line as the serial text shows it (GRUB ends its lines "\n\r").
GRUB_BOOTING = re.escape(BOOT_MARKER) + r"\r?\n"
# What a BIOS core image carries: it must fit in conventional memory.
_PC_MODULES = ("linux", "serial", "terminal", "memdisk", "tar", "boot", "biosdisk", "echo")


def grub_config(commands, serial=False):
    """grub.cfg text: no menu timeout, optionally GRUB's output on COM1 at
    115200 (terminal_output serial), then commands, the marker and `boot`."""
    lines = ["set timeout=0"]
    if serial:
        lines += ["serial --unit=0 --speed=115200", "terminal_output serial"]
    return "\n".join([*lines, *commands, f"echo {BOOT_MARKER}", "boot"]) + "\n"


def _standalone(out, platform, config, files, args):
    cfg = Path(out).with_name(Path(out).name + ".cfg")
    cfg.write_text(config)
    subprocess.run(["grub-mkstandalone", "-O", platform, "-o", str(out), *args,
                    f"boot/grub/grub.cfg={cfg}", *(f"{name}={src}" for name, src in (files or {}).items())],
                   check=True, capture_output=True)
    return Path(out)


def grub_efi(out, platform, commands, files=None, modules=None):
    """A GRUB EFI application (platform "x86_64-efi" or "i386-efi") whose
    memdisk holds grub.cfg (grub_config(commands)) and files {memdisk name:
    path}; modules, when given, are built into the image beside normal."""
    args = [f"--modules={' '.join(modules)} normal"] if modules else []
    return _standalone(out, platform, grub_config(commands), files, args)


def grub_pc_disk(path, commands, files=None, modules=(), size_mb=8):
    """A BIOS boot disk: GRUB's boot sector, then a standalone i386-pc core
    image whose memdisk holds grub.cfg (grub_config(commands, serial=True))
    and files {memdisk name: path}. modules: more than the core's own
    (e.g. "fat" to read a second disk)."""
    path = Path(path)
    core = path.with_name(path.stem + "-core.img")
    modules = [*_PC_MODULES, *modules]
    _standalone(core, "i386-pc", grub_config(commands, serial=True), files,
                [f"--install-modules={' '.join(modules)} normal", f"--modules={' '.join(modules)}",
                 "--locales=", "--fonts=", "--themes="])
    path.write_bytes(((GRUB_PC_DIR / "boot.img").read_bytes() + core.read_bytes()).ljust(size_mb << 20, b"\0"))
    return path
