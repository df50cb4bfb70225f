"""A software TPM 2.0 (swtpm) for one boot: its state and control socket live in
a short private directory (socket paths are limited to 107 bytes)."""
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from . import timing


class Swtpm:
    def __init__(self, state_dir=None):
        self.dir = Path(tempfile.mkdtemp(prefix="vtpm-", dir="/tmp"))
        self.state = Path(state_dir) if state_dir else self.dir / "state"
        self.state.mkdir(parents=True, exist_ok=True)
        self.socket = self.dir / "ctrl.sock"
        self.log = self.dir / "swtpm.log"
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.state}",
             "--ctrl", f"type=unixio,path={self.socket}", "--log", f"file={self.log},level=1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        deadline = time.monotonic() + timing.scaled(10)
        while not self.socket.exists():
            if self.proc.poll() is not None:
                raise RuntimeError(f"swtpm ended: {self.proc.stderr.read().decode()}")
            if time.monotonic() > deadline:
                raise RuntimeError("swtpm did not create its socket")
            time.sleep(0.02)
        return self

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis,tpmdev=tpm0"]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
