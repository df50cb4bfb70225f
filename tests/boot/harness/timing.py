"""How long the boot tests wait on this machine. Every timeout in the harness
and the tests is a nominal time (what an idle machine needs, with margin)
times one factor per run: the slowest of a few reference boots timed at the
start of the run (OVMF from QEMU's start to the shell banner, as many at
once as the run has workers) against the nominal time of one, clamped to
[1, MAX_FACTOR], and never below VELMORN_TIME_FACTOR. A loaded machine makes
the run slower, not red; a halt, a reset or a fail pattern still ends a wait
at once. Under pytest-xdist the controller measures before its workers start
and hands the factor to them (conftest.py); a run without workers measures on
its first wait."""
import os
import tempfile
import time

from . import qemu, settings

# Seconds from QEMU's start to OVMF's shell banner with no disk, one boot
# alone on an idle machine (4.3 to 4.8 s measured here): the slowdown of the
# run's own parallel boots counts in the factor with the outside load's.
REFERENCE_NOMINAL = 5.0
MAX_FACTOR = 10.0
# The floor a person or CI raises for a machine known to be slow.
FLOOR = float(os.environ.get("VELMORN_TIME_FACTOR", "1"))

_factor = None
_note = "not measured"


def reference_boot_seconds(parallel=1):
    """Boots `parallel` machines at once to the shell banner and returns the
    slowest one's time, or None when one of them ended without reaching it.
    A boot that takes MAX_FACTOR times the nominal time counts as that long."""
    limit = REFERENCE_NOMINAL * MAX_FACTOR
    with tempfile.TemporaryDirectory(prefix="velmorn-reference-") as d:
        machines = [qemu.Machine(d, name=f"reference{i}", answer_shell_countdown=False)
                    for i in range(parallel)]
        try:
            for m in machines:
                m.start()
            times = [_time_to_banner(m, limit) for m in machines]
        finally:
            for m in machines:
                m.stop()
    return None if None in times else max(times)


def _time_to_banner(m, limit):
    while True:
        t = m.time_of(qemu.SHELL_BANNER)
        if t is not None:
            return t
        if not m.running:
            return None
        if time.monotonic() - m._t0 > limit:
            return limit
        time.sleep(0.05)


def measure(parallel=1):
    """Times the reference boots and sets the run's factor; returns it."""
    use(FLOOR, "measuring")  # the reference machines start without asking for it
    try:
        seconds = reference_boot_seconds(parallel)
    except OSError as e:
        seconds, why = None, str(e)
    else:
        why = "QEMU ended before the shell banner"
    if seconds is None:
        use(FLOOR, f"reference boot failed ({why}); factor {FLOOR:.2f} from VELMORN_TIME_FACTOR")
    else:
        measured = min(max(seconds / REFERENCE_NOMINAL, 1.0), MAX_FACTOR)
        use(max(measured, FLOOR),
            f"slowest of {parallel} reference boot(s) {seconds:.2f} s against {REFERENCE_NOMINAL:.1f} s nominal, "
            f"VELMORN_TIME_FACTOR={FLOOR:g}")
    return _factor


def use(value, note):
    """Sets the factor (a worker takes its controller's)."""
    global _factor, _note
    _factor, _note = float(value), note


def factor():
    if _factor is None:
        measure()
    return _factor


def state():
    """(factor, note): what a worker is handed, for use(*state)."""
    return factor(), _note


def describe():
    return f"boot-test time factor {factor():.2f} ({_note})"


def scaled(seconds):
    """A nominal wait in seconds as this run waits it."""
    return seconds * factor()


def measured():
    return _factor is not None
