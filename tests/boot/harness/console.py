"""Reading the firmware's serial console: OVMF's terminal driver sends text
with ANSI (PC-ANSI/VT100) escapes for cursor moves and colours. Tests match
text with the escapes stripped, and read colours back as EFI attributes."""
import re
from dataclasses import dataclass

# CSI sequences (ESC [ params final), two-byte escapes, OVMF's "ESC [=3h".
_ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[ -/]*[@-~]|\x1b[@-Z\\-_]")

# How OVMF writes attributes: an attribute change is sent as
#   ESC[0m or ESC[1m (bright foreground), ESC[3Fm (foreground), ESC[4Bm (background)
# e.g. EFI_LIGHTRED (0x0C) on black is "\x1b[1m\x1b[31m\x1b[40m" and the usual
# EFI_LIGHTGRAY (0x07) is "\x1b[0m\x1b[37m\x1b[40m".
LIGHTRED_ESCAPE = "\x1b[1m\x1b[31m\x1b[40m"

# ANSI colour index -> EFI colour index (EFI: 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown).
_ANSI_TO_EFI = [0, 4, 2, 6, 1, 5, 3, 7]

EFI_LIGHTGRAY = 0x07
EFI_LIGHTRED = 0x0C
EFI_YELLOW = 0x0E


def strip_ansi(text):
    """The console text without escape sequences (str in, str out)."""
    return _ESCAPE.sub("", text)


@dataclass
class Run:
    """A stretch of console text written with one EFI text attribute."""
    attr: int
    text: str


def runs(text, initial=EFI_LIGHTGRAY):
    """Splits raw console text into Runs by the colour escapes in force."""
    fg, bg, bright = initial & 7, (initial >> 4) & 7, bool(initial & 8)
    out = []
    pos = 0

    def emit(s):
        if s:
            attr = fg | (8 if bright else 0) | (bg << 4)
            if out and out[-1].attr == attr:
                out[-1].text += s
            else:
                out.append(Run(attr, s))

    for m in _ESCAPE.finditer(text):
        emit(text[pos:m.start()])
        pos = m.end()
        seq = m.group(0)
        if not seq.endswith("m") or not seq.startswith("\x1b["):
            continue
        for p in (seq[2:-1].split(";") if seq[2:-1] else ["0"]):
            n = int(p) if p.isdigit() else 0
            if n == 0:
                bright = False
            elif n == 1:
                bright = True
            elif 30 <= n <= 37:
                fg = _ANSI_TO_EFI[n - 30]
            elif 40 <= n <= 47:
                bg = _ANSI_TO_EFI[n - 40]
    emit(text[pos:])
    return out


def attr_of(text, needle):
    """The EFI attribute with which the first character of needle was written,
    or None when the stripped console text does not contain needle."""
    rs = runs(text)
    joined = "".join(r.text for r in rs)
    at = joined.find(needle)
    if at < 0:
        return None
    for r in rs:
        if at < len(r.text):
            return r.attr
        at -= len(r.text)
    return None


def report(text):
    """key=value lines of a probe report, in order, as (key, value) pairs."""
    pairs = []
    for line in strip_ansi(text).splitlines():
        line = line.strip("\r")
        m = re.match(r"^([A-Za-z0-9_.:\[\]/-]+)=(.*)$", line)
        if m:
            pairs.append((m.group(1), m.group(2)))
    return pairs
