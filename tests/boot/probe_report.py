"""Reader of the probe kernel's report (tests/probe/probe.cpp): the `key=value` lines
between its `PROBE=` line and `END`, as facts and lists, so boot tests assert on what
the kernel proper received and never on a log line of the code under test.

    rep = probe_report.parse(result.text)       # raises ProbeFatal on fatal= lines
    rep.int("load_addr"), rep["efi_info.signature"], rep.cmdline (bytes)
    rep.e820 -> [(addr, size, type)], rep.efi_tables -> {guid: address}
"""
import re

_LINE = re.compile(r"^([A-Za-z0-9_.]+)(?:\[(\d+)\])?=(.*)$")


class ProbeFatal(AssertionError):
    """The probe stopped on an exception or an unusable hand-over."""


class ProbeMissing(AssertionError):
    """No complete probe report in the text."""


def _num(token):
    try:
        return int(token, 0)
    except ValueError:
        return token


def unescape(text):
    """The probe's escaped text back to bytes: \\xHH is a byte, \\uHHHH a UTF-16 unit
    (given as UTF-8), anything else stands for itself."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text.startswith("\\x", i) and i + 4 <= len(text):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif text.startswith("\\u", i) and i + 6 <= len(text):
            out += chr(int(text[i + 2:i + 6], 16)).encode("utf-8", "surrogatepass")
            i += 6
        else:
            out += text[i].encode("latin-1")
            i += 1
    return bytes(out)


class ProbeReport:
    def __init__(self, fields, lists, lines):
        self.fields = fields      # key -> raw value (first occurrence)
        self.lists = lists        # name -> [raw value by index]
        self.lines = lines        # the report's own lines, in order

    def __getitem__(self, key):
        return self.fields[key]

    def __contains__(self, key):
        return key in self.fields

    def get(self, key, default=None):
        return self.fields.get(key, default)

    def int(self, key):
        return int(self.fields[key], 0)

    def text(self, key):
        return unescape(self.fields[key])

    def items(self, name):
        """The list `name[i]=...` as tuples of tokens, numbers converted."""
        return [tuple(_num(t) for t in v.split()) for v in self.lists.get(name, [])]

    @property
    def cmdline(self):
        """The command line as the kernel received it, or None without one."""
        if "cmdline_hex" not in self.fields:
            return None
        return bytes.fromhex(self.fields["cmdline_hex"])

    @property
    def e820(self):
        return self.items("e820")

    @property
    def e820_calc(self):
        return self.items("e820_calc")

    @property
    def efi_memory_map(self):
        """[(type, start, pages, attribute)] of the final map named by efi_info."""
        return self.items("efi_mm")

    @property
    def efi_tables(self):
        return {g: a for g, a in self.items("efi_table")}

    @property
    def setup_data(self):
        """[(address, type, len, first bytes)] in chain order."""
        out = []
        for v in self.lists.get("setup_data", []):
            parts = v.split()
            out.append((int(parts[0], 0), int(parts[1], 0), int(parts[2], 0),
                        bytes.fromhex(parts[3]) if len(parts) > 3 else b""))
        return out

    @property
    def relocations_ok(self):
        return self.fields.get("reloc_bad") == "0" and self.fields.get("init_text") == "ok"


def parse(text, allow_fatal=False):
    """The last complete report in text (a serial log, escapes stripped or not)."""
    text = re.sub(r"\x1b\[[0-9;?=]*[A-Za-z]", "", text)
    lines = [l.rstrip("\r") for l in text.split("\n")]
    start = None
    for i, l in enumerate(lines):
        if l.startswith("PROBE="):
            start = i
    if start is None:
        raise ProbeMissing("no probe report (PROBE= line) in the serial output")
    body = []
    for l in lines[start:]:
        if l == "END":
            break
        body.append(l)
    else:
        raise ProbeMissing("probe report without its END line")
    fields, lists = {}, {}
    for l in body:
        m = _LINE.match(l)
        if not m:
            continue
        key, idx, value = m.groups()
        if idx is None:
            fields.setdefault(key, value)
        else:
            lst = lists.setdefault(key, [])
            i = int(idx)
            lst.extend([None] * (i + 1 - len(lst)))
            lst[i] = value
    rep = ProbeReport(fields, lists, body)
    if "fatal" in fields and not allow_fatal:
        raise ProbeFatal("probe stopped: " + "; ".join(
            f"{k}={v}" for k, v in fields.items() if k.startswith("fatal")))
    return rep
