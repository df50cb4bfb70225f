"""Starting QEMU for a boot test: firmware variants (OVMF x64, Secure Boot
snakeoil, 32-bit OVMF, SeaBIOS), disks, QEMU's own -kernel/-initrd/-append,
serial capture with the arrival time of every chunk, waiting for a line
with a timeout that fails with the serial log, and waiting for the processor
to stop (QMP). Every timeout given here is nominal: the wait lasts it times
the run's factor (harness.timing)."""
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from . import console, settings, timing
from .qmp import Qmp, QmpError

# The probe kernel's last report line.
END_LINE = r"(?m)^END\r?\n"
# Seen only when every boot option failed: stops a boot that waits for END at once.
SHELL_BANNER = r"UEFI Interactive Shell"
NO_BOOT_OPTION = r"No bootable option or device was found"
# velmorn-stub's fatal stops (assertion, stack check) end with this.
STUB_HALT = r"velmorn-boot: [^\r\n]*halting\."
FAIL_BOOT = (SHELL_BANNER, NO_BOOT_OPTION, STUB_HALT)
# OVMF's line for a boot option that Secure Boot refused (unsigned or untrusted image).
SECURE_BOOT_REFUSED = (r'BdsDxe: failed to (?:load|start) Boot[0-9A-F]{4} "[^"]*" from PciRoot[^\r\n]*: '
                       r'(?:Access Denied|Security Violation)')
# The shell's countdown before startup.nsh; the machine answers it with a key.
SHELL_COUNTDOWN = "seconds to skip"


def any_of(*patterns):
    """One regex matching any of patterns (each may start with "(?m)")."""
    return "(?m)" + "|".join(f"(?:{p.removeprefix('(?m)')})" for p in patterns)


@dataclass(frozen=True)
class Firmware:
    name: str
    code: Path = None          # read-only flash, None for SeaBIOS
    vars: Path = None          # template copied fresh for every machine
    machine: str = "q35"
    args: tuple = ()
    bios: Path = None


OVMF = Firmware("ovmf", settings.OVMF_CODE, settings.OVMF_VARS)
OVMF_SECURE_BOOT = Firmware("ovmf-secure-boot", settings.OVMF_SNAKEOIL_CODE, settings.OVMF_SNAKEOIL_VARS,
                            machine="q35,smm=on",
                            args=("-global", "driver=cfi.pflash01,property=secure,value=on"))
OVMF32 = Firmware("ovmf32", settings.OVMF32_CODE, settings.OVMF32_VARS, machine="q35,smm=on",
                  args=("-global", "driver=cfi.pflash01,property=secure,value=on"))
SEABIOS = Firmware("seabios", machine="q35", bios=settings.SEABIOS)
# SeaBIOS copies the BIOS screen to the serial port unless fw_cfg's
# etc/sercon-port names port 0. The copy is lazy: it sends cursor moves and
# redraws, and holds the last letters written back until a later BIOS call,
# so a banner (SeaBIOS's, GRUB's) may arrive cut, after GRUB's own serial
# output, or never. Machines under SeaBIOS run without it, so their serial
# log holds only what was written to the port itself (VELMORN_SEABIOS_SCREEN=1
# keeps it for reading a boot by eye; no test may depend on it).
SERCON_PORT_OFF = b"\0\0"
FIRMWARES = {f.name: f for f in (OVMF, OVMF_SECURE_BOOT, OVMF32, SEABIOS)}


class BootError(AssertionError):
    """A boot that did not reach its end pattern; the message carries the serial log."""


def _tail(text, limit=12000):
    return text if len(text) <= limit else "...[cut]...\n" + text[-limit:]


@dataclass
class Disk:
    path: Path
    interface: str = "virtio"   # "virtio", "ahci", "nvme" or "usb"
    readonly: bool = False
    fmt: str = "raw"


class Machine:
    """One QEMU process. Build it, start() it, then wait_for() patterns on the
    stripped serial text; stop() ends it (the fixtures do that after every test).

    disks: paths or Disk records, attached in order (the first is the first boot disk).
    kernel/initrd/append: QEMU's -kernel/-initrd/-append (OVMF loads the kernel itself).
    tpm: an Swtpm (harness.tpm); extra_args: appended to the QEMU command line as given.
    qmp: a QMP socket for qmp() and wait_halted().
    """

    def __init__(self, workdir, *, firmware=OVMF, disks=(), kernel=None, initrd=None, append=None,
                 memory=None, cpu=None, smp=None, tpm=None, extra_args=(), name="vm",
                 vars_file=None, answer_shell_countdown=True, nic=False, qmp=False):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.firmware = FIRMWARES[firmware] if isinstance(firmware, str) else firmware
        self.disks = [d if isinstance(d, Disk) else Disk(Path(d)) for d in disks]
        self.kernel, self.initrd, self.append = kernel, initrd, append
        self.memory = memory or settings.DEFAULT_MEMORY
        self.cpu, self.smp, self.tpm = cpu, smp, tpm
        self.extra_args = [str(a) for a in extra_args]
        self.name = name
        self.nic = nic
        self.answer_shell_countdown = answer_shell_countdown
        self.log_path = self.workdir / f"{name}-serial.log"
        self.vars_path = Path(vars_file) if vars_file else self.workdir / f"{name}-vars.fd"
        self.sercon_path = self.workdir / f"{name}-sercon-port.bin"
        self.want_qmp = qmp
        self._qmp_dir = None
        self._qmp = None
        self.proc = None
        self.chunks = []            # (seconds since start, bytes)
        self._raw = bytearray()
        self._lock = threading.Condition()
        self._reader = None
        self._t0 = None
        self.returncode = None

    # --- command line ---------------------------------------------------------
    def command(self):
        fw = self.firmware
        cmd = [settings.QEMU, "-machine", fw.machine, "-nographic", "-monitor", "none",
               "-serial", "stdio", "-m", self.memory, "-no-reboot",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        if not self.nic:
            cmd += ["-nic", "none"]
        if self.cpu:
            cmd += ["-cpu", self.cpu]
        if self.smp:
            cmd += ["-smp", str(self.smp)]
        if fw.code:
            cmd += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={fw.code}",
                    "-drive", f"if=pflash,format=raw,unit=1,file={self.vars_path}"]
        if fw.bios:
            cmd += ["-bios", str(fw.bios)]
            if not settings.SEABIOS_SCREEN:
                cmd += ["-fw_cfg", f"name=etc/sercon-port,file={self.sercon_path}"]
        if self._qmp_dir:
            cmd += ["-qmp", f"unix:{self._qmp_dir / 'qmp.sock'},server=on,wait=off"]
        cmd += list(fw.args)
        usb = False
        for i, d in enumerate(self.disks):
            ro = ",readonly=on" if d.readonly else ""
            cmd += ["-drive", f"if=none,id=disk{i},format={d.fmt},file={d.path}{ro}"]
            if d.interface == "virtio":
                cmd += ["-device", f"virtio-blk-pci,drive=disk{i},bootindex={i + 1}"]
            elif d.interface == "ahci":
                cmd += ["-device", f"ide-hd,drive=disk{i},bootindex={i + 1}"]
            elif d.interface == "nvme":
                cmd += ["-device", f"nvme,drive=disk{i},serial=velmorn{i},bootindex={i + 1}"]
            elif d.interface == "usb":
                if not usb:
                    cmd += ["-device", "qemu-xhci,id=xhci"]
                    usb = True
                cmd += ["-device", f"usb-storage,bus=xhci.0,drive=disk{i},bootindex={i + 1}"]
            else:
                raise ValueError(f"unknown disk interface {d.interface}")
        if self.kernel:
            cmd += ["-kernel", str(self.kernel)]
        if self.initrd:
            cmd += ["-initrd", str(self.initrd)]
        if self.append is not None:
            cmd += ["-append", self.append]
        if self.tpm:
            cmd += list(self.tpm.qemu_args())
        return cmd + self.extra_args

    # --- life cycle -----------------------------------------------------------
    def start(self):
        # A run without workers times its reference boot here, before this
        # machine would run beside it.
        timing.factor()
        if self.firmware.vars and not self.vars_path.exists():
            shutil.copyfile(self.firmware.vars, self.vars_path)
        if self.firmware.bios:
            self.sercon_path.write_bytes(SERCON_PORT_OFF)
        if self.want_qmp and not self._qmp_dir:
            # Socket paths are limited to 107 bytes: a short private directory.
            self._qmp_dir = Path(tempfile.mkdtemp(prefix="vqmp-", dir="/tmp"))
        cmd = self.command()
        (self.workdir / f"{self.name}-cmdline.txt").write_text(" ".join(map(str, cmd)) + "\n")
        self._log = open(self.log_path, "wb")
        self._t0 = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.workdir / f"{self.name}-qemu.err", "wb"),
                                     start_new_session=True, cwd=self.workdir)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def stamp(self):
        """The time stamp given to serial data as it arrives: seconds since QEMU started.
        A subclass may note more about the moment (the benchmarks note QEMU's CPU time)."""
        return time.monotonic() - self._t0

    def _read(self):
        fd = self.proc.stdout.fileno()
        answered = False
        while True:
            data = os.read(fd, 65536)
            t = self.stamp()
            if not data:
                break
            self._log.write(data)
            self._log.flush()
            with self._lock:
                self.chunks.append((t, data))
                self._raw += data
                self._lock.notify_all()
            if self.answer_shell_countdown and not answered and SHELL_COUNTDOWN.encode() in self._raw:
                answered = True
                threading.Thread(target=self._answer_countdown, daemon=True).start()
        self.returncode = self.proc.wait()
        with self._lock:
            self._lock.notify_all()

    def _answer_countdown(self):
        # The shell may drop a key typed while it draws the countdown: type again
        # until its count stops.
        for _ in range(8):
            with self._lock:
                seen = self._raw.count(SHELL_COUNTDOWN.encode())
            self.send(" ")
            time.sleep(timing.scaled(0.4))
            with self._lock:
                if self._raw.count(SHELL_COUNTDOWN.encode()) == seen and not self._raw.endswith(b"continue."):
                    return

    def send(self, text):
        """Types text on the serial console."""
        try:
            self.proc.stdin.write(text.encode() if isinstance(text, str) else text)
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def stop(self):
        if self._qmp:
            self._qmp.close()
            self._qmp = None
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait()
        if self._reader:
            self._reader.join(timeout=5)
        if getattr(self, "_log", None):
            self._log.close()
        if self._qmp_dir:
            shutil.rmtree(self._qmp_dir, ignore_errors=True)
            self._qmp_dir = None

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    # --- serial ---------------------------------------------------------------
    @property
    def raw(self):
        """Everything received on the serial console, decoded as Latin-1 (one char per byte)."""
        with self._lock:
            return bytes(self._raw).decode("latin-1")

    @property
    def text(self):
        """The serial text with escapes stripped."""
        return console.strip_ansi(self.raw)

    def failure(self, what):
        return BootError(f"{what}\n--- {self.log_path} ({self.firmware.name}) ---\n"
                         f"{_tail(self.text)}\n--- qemu stderr ---\n"
                         f"{_tail((self.workdir / (self.name + '-qemu.err')).read_text(errors='replace'), 3000)}")

    def wait_for(self, pattern, timeout=None, fail_on=()):
        """Waits until the stripped serial text matches the regex pattern and returns the match.
        Raises BootError (with the log) on timeout (nominal seconds, scaled), when QEMU ends
        first, or when one of the fail_on patterns matches first."""
        nominal = settings.DEFAULT_TIMEOUT if timeout is None else timeout
        timeout = timing.scaled(nominal)
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        fails = [re.compile(p) for p in fail_on]
        with self._lock:
            while True:
                text = console.strip_ansi(bytes(self._raw).decode("latin-1"))
                m = rx.search(text)
                # One chunk can bring both: whichever stands first in the text wins.
                for f in fails:
                    fm = f.search(text)
                    if fm and (m is None or fm.start() < m.start()):
                        raise self.failure(f"serial shows {f.pattern!r} before {pattern!r}")
                if m:
                    return m
                if self.returncode is not None or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise self.failure(f"QEMU ended (status {self.proc.poll()}) before {pattern!r}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise self.failure(f"no {pattern!r} within {timeout:.0f} s "
                                       f"({nominal:g} s nominal x {timing.factor():.2f})")
                self._lock.wait(min(left, 0.5))

    def wait_exit(self, timeout=30):
        """Waits for QEMU to end by itself (isa-debug-exit or -no-reboot) and returns its status."""
        timeout = timing.scaled(timeout)
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise self.failure(f"QEMU still running {timeout:.0f} s after the end of the test boot")
        self._reader.join(timeout=timing.scaled(5))
        return rc

    # --- QMP -------------------------------------------------------------------
    def _on_qmp(self, what, call):
        if not self.want_qmp:
            raise ValueError("the machine was built without qmp=True")
        try:
            if self._qmp is None:
                self._qmp = Qmp(self._qmp_dir / "qmp.sock", timing.scaled(10))
            return call(self._qmp)
        except QmpError as e:
            raise self.failure(f"QMP {what}: {e}")
        except (OSError, ValueError) as e:
            # The socket closes while QEMU exits, a moment before it can be reaped.
            try:
                status = self.proc.wait(timeout=timing.scaled(5))
            except subprocess.TimeoutExpired:
                raise self.failure(f"QMP {what}: {e}")
            raise self.failure(f"QEMU ended (status {status}) before QMP {what}")

    def qmp(self, command, **arguments):
        """Runs a QMP command (the machine needs qmp=True) and returns its result.
        Raises BootError (with the log) when QEMU refuses it or has ended."""
        return self._on_qmp(command, lambda q: q.execute(command, **arguments))

    def registers(self):
        """The processor's registers as QMP reads them (harness.qmp.Qmp.registers)."""
        return self._on_qmp("info registers", Qmp.registers)

    def wait_halted(self, timeout=30):
        """Waits until the processor sits in hlt with interrupts masked, a stop only an NMI
        or a reset ends, and returns its registers (registers()): a wait for "nothing
        more happens" that ends on a state. Raises BootError (with the log) when QEMU
        ends first (a reset under -no-reboot) or on timeout (nominal seconds, scaled).
        Serial text written before the halt may still be on its way here: stop() the
        machine before judging what came last."""
        deadline = time.monotonic() + timing.scaled(timeout)
        while True:
            regs = self.registers()
            flags = regs.get("RFL", regs.get("EFL", 0))
            if regs.get("HLT") and not flags & 0x200:
                return regs
            if time.monotonic() > deadline:
                raise self.failure(f"the processor did not halt within {timing.scaled(timeout):.0f} s "
                                   f"(last at {regs.get('RIP', regs.get('EIP', 0)):#x}, flags {flags:#x})")
            time.sleep(0.05)

    def time_of(self, pattern, start=0):
        """Seconds since QEMU started at which the byte completing the first match of pattern
        (a regex over the stripped text, at or after stripped offset start) arrived, or None."""
        with self._lock:
            raw = bytes(self._raw).decode("latin-1")
            chunks = list(self.chunks)
        # Map stripped offsets back to raw offsets, then raw offsets to chunk times.
        keep = []
        pos = 0
        for m in console._ESCAPE.finditer(raw):
            keep.extend(range(pos, m.start()))
            pos = m.end()
        keep.extend(range(pos, len(raw)))
        stripped = "".join(raw[i] for i in keep)
        m = re.compile(pattern).search(stripped, start)
        if not m:
            return None
        raw_end = keep[max(m.end() - 1, m.start())]
        seen = 0
        for t, data in chunks:
            seen += len(data)
            if raw_end < seen:
                return t
        return None

    def run_to(self, end=END_LINE, timeout=None, fail_on=FAIL_BOOT, wait_exit=None):
        """Waits for end (regex over the stripped text), then gives QEMU wait_exit seconds to
        end by itself (by default 10 s after the probe's END line, through isa-debug-exit,
        and none otherwise) and returns a BootResult. QEMU may still run afterwards."""
        match = self.wait_for(end, timeout=timeout, fail_on=fail_on)
        if wait_exit is None and end == END_LINE:
            wait_exit = 10
        if wait_exit:
            try:
                self.proc.wait(timeout=timing.scaled(wait_exit))
            except subprocess.TimeoutExpired:
                pass
            self._reader.join(timeout=timing.scaled(2))
        return self.result(match)

    def result(self, match=None):
        return BootResult(self.raw, self.text, self.proc.poll(), list(self.chunks), self.log_path, match, self)


@dataclass
class BootResult:
    raw: str                 # serial bytes as Latin-1 text, escapes kept
    text: str                # escapes stripped
    returncode: int          # QEMU's exit status, None while it runs
    chunks: list = field(repr=False)
    log_path: Path = None
    match: object = None     # the end pattern's match
    machine: Machine = field(default=None, repr=False)

    @property
    def debug_exit(self):
        """The value written to isa-debug-exit (QEMU exits with value*2+1), else None."""
        rc = self.returncode
        return (rc - 1) >> 1 if rc is not None and rc > 0 and rc & 1 else None

    def time_of(self, pattern, start=0):
        return self.machine.time_of(pattern, start)

    def attr_of(self, needle):
        return console.attr_of(self.raw, needle)

    def report(self):
        return console.report(self.raw)

    def value(self, key, default=None):
        """The first value of key in the probe report."""
        for k, v in self.report():
            if k == key:
                return v
        return default

    def values(self, key):
        return [v for k, v in self.report() if k == key]


def boot(workdir, *, end=END_LINE, timeout=None, fail_on=FAIL_BOOT, wait_exit=None, **machine_kw):
    """One boot: start a Machine, run_to(end), stop QEMU, return the BootResult."""
    m = Machine(workdir, **machine_kw)
    try:
        return m.start().run_to(end, timeout=timeout, fail_on=fail_on, wait_exit=wait_exit)
    finally:
        m.stop()
