"""A QMP client for one QEMU (Machine(qmp=True)): commands on a Unix socket,
and the processor's registers as the human monitor's "info registers" shows
them."""
import json
import re
import socket
import time

# "EIP=01000149 EFL=00000002 [-------] CPL=0 II=0 A20=1 SMM=0 HLT=1": the
# general registers, flags and state; segment lines ("ES =0018 ...") and the
# descriptor tables ("GDT=     ...") do not match.
_REGISTER = re.compile(r"\b([A-Z][A-Z0-9]*)=([0-9a-f]+)\b")


class QmpError(RuntimeError):
    """QMP refused a command."""


class Qmp:
    def __init__(self, path, timeout):
        """Connects to the socket QEMU listens on, waiting up to timeout
        seconds for it to appear, and leaves capabilities negotiation."""
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(str(path))
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        s.settimeout(timeout)
        self._sock = s
        self._file = s.makefile("rw")
        self._reply()  # the greeting
        self.execute("qmp_capabilities")

    def _reply(self):
        line = self._file.readline()
        if not line:
            raise ConnectionError("QMP connection closed")
        return json.loads(line)

    def execute(self, command, **arguments):
        """Runs one command and returns its "return" value (events are skipped)."""
        self._file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self._file.flush()
        while True:
            reply = self._reply()
            if "error" in reply:
                raise QmpError(f"{command}: {reply['error']}")
            if "return" in reply:
                return reply["return"]

    def registers(self):
        """The current processor's registers and state: {"EIP"/"RIP": int, "EFL"/"RFL": int,
        "HLT": 0 or 1, "CR0": int, ...}, each name's first value."""
        regs = {}
        text = self.execute("human-monitor-command", **{"command-line": "info registers"})
        for name, value in _REGISTER.findall(text):
            regs.setdefault(name, int(value, 16))
        return regs

    def close(self):
        try:
            self._file.close()  # flushes: fails once QEMU is gone
        except OSError:
            pass
        self._sock.close()
