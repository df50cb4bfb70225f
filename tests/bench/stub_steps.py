"""Where the stub's own time goes: the demo UKI built around the bench build of
the stub (build/stub-bench/demo.efi, made with VELMORN_BENCH_STEPS) boots
several times under OVMF, QEMU pinned to one CPU, and prints each boot step's
time just before it starts kovix ("velmorn-bench: step NAME US", from the
time stamp counter, which TCG serves from the host's and so follows host
time, calibrated against the firmware's Stall). The table gives each step's
median and range in milliseconds over the boots (a step noted more than once
in a boot counts with its sum; "calls" says how often); it says where the
time goes, the target is boot_bench.py's. An image named on the command line
is booted instead of the demo (a bench build of another tree, say)."""
import re
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "boot"))
import harness  # noqa: E402

import bench_stats  # noqa: E402
from boot_bench import PinnedMachine, boot_to_end  # noqa: E402

BOOTS_DEFAULT, BOOTS_MIN = 7, 5
STEP = re.compile(r"velmorn-bench: step (\S+) (\d+)")


def boot_steps(workdir, i, image):
    """[(step, seconds)] of one boot in the order the stub ran them, or None."""
    booted = boot_to_end(workdir, f"steps{i}", image)
    if not booted:
        return None
    return [(name, int(us) / 1e6) for name, us in STEP.findall(booted[1].text)]


def main():
    image = Path(sys.argv[1]) if len(sys.argv) > 1 else harness.BUILD / "stub-bench/demo.efi"
    if not image.exists():
        print(f"{image} not built (make bench builds it)")
        return 1
    PinnedMachine.core = bench_stats.pick_core()
    boots = bench_stats.rounds(BOOTS_DEFAULT, BOOTS_MIN)
    order, times, calls = [], {}, {}
    with tempfile.TemporaryDirectory(prefix="velmorn-steps-") as d:
        for i in range(boots):
            boot = {}
            for name, t in boot_steps(Path(d), i, image) or []:
                if name not in times:
                    order.append(name)
                    times[name] = []
                total, n = boot.get(name, (0, 0))
                boot[name] = (total + t, n + 1)
            for name, (total, n) in boot.items():
                times[name].append(total)
                calls[name] = n
    if not order:
        print("no boot printed its steps")
        return 1
    print(f"the stub's steps, {boots} boots of {image}, "
          f"QEMU pinned to CPU {PinnedMachine.core}, time stamp counter (host time)")
    print(f"{'step':<28} {'median ms':>9}  {'range':<13} calls")
    for name in order:
        v = times[name]
        print(f"{name:<28} {statistics.median(v) * 1e3:9.2f}  "
              f"{f'{min(v) * 1e3:.2f}-{max(v) * 1e3:.2f}':<13} {calls[name]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
