"""Boot timing under OVMF: the stub's own time. The demo UKI and kovix started
directly (the same kovix, so the same kernel proper) boot in interleaved pairs
(UKI, kovix, UKI, kovix, ...), a minimal EFI application (build/tests/hello.efi)
after each pair, every QEMU pinned to the same CPU. A boot option's time runs
from the firmware starting it ("BdsDxe: starting Boot0001 ...") to the first
line of what it started (the probe kernel's entry, or the application's
greeting), taken when those serial lines arrive; the probe's own report after
its entry is not counted. Each serial time stamp notes both the wall clock
and the processor time QEMU's virtual CPU and main thread have used: on a
shared machine the wall clock also counts the time other programs held the
CPU, the processor time does not, so it carries the target. The stub's own
time is the UKI's option time minus kovix's, per pair; their median is
printed beside the target it once had (the stub's cost is judged by the
guest-instruction count of stub_steps.py, which run-boot.sh prints first).
The whole boot (QEMU start to END) is printed against the minimal
application's."""
import os
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "boot"))
import harness  # noqa: E402

import bench_stats  # noqa: E402

# The stub's own time before it was made faster: this bench's first three runs
# (12 pairs each; per-pair medians 19.4, 27.4 and 24.2 ms of QEMU processor
# time, 21.3, 28.0 and 25.9 ms by the wall clock) with the stub as of commit
# 0ec451a, the median of the three. The target is half of it.
STUB_TIME_BASELINE_MS = 24.2
STUB_TIME_TARGET_MS = STUB_TIME_BASELINE_MS / 2

PAIRS_DEFAULT, PAIRS_MIN = 14, 10
STARTING = r'BdsDxe: starting Boot[0-9A-F]{4} "'
KERNEL_ENTRY = r"PROBE=velmorn-probe"
APP_GREETING = r"velmorn-test-app: hello"


def cpu_seconds(pid):
    """Processor time used so far by QEMU's main thread and its virtual CPU
    threads ("CPU 0/TCG"), which live as long as QEMU does; its short-lived
    worker threads would take their time with them when they end."""
    total, vcpus = 0, 0
    task = Path(f"/proc/{pid}/task")
    try:
        tids = os.listdir(task)
    except OSError:
        return None  # QEMU has ended
    for tid in tids:
        try:
            vcpu = (task / tid / "comm").read_text().startswith("CPU ")
            if vcpu or tid == str(pid):
                total += int((task / tid / "schedstat").read_text().split()[0])
                vcpus += vcpu
        except (OSError, IndexError, ValueError):
            if tid == str(pid):
                return None  # QEMU is ending
            # else a worker thread that has just ended
    return total / 1e9 if vcpus else None


class PinnedMachine(harness.Machine):
    """A QEMU that runs on one CPU only, all of its threads, and whose serial
    time stamps also note the processor time QEMU has used (`cpu_at`)."""

    core = None

    def command(self):
        # Named threads, so that the virtual CPU's can be told apart.
        return bench_stats.pinned(self.core, super().command() + ["-name", "bench,debug-threads=on"])

    def stamp(self):
        wall = super().stamp()
        self.cpu_at[wall] = cpu_seconds(self.proc.pid)
        return wall

    def start(self):
        self.cpu_at = {}
        return super().start()


def boot_to_end(workdir, name, image):
    """(the pinned machine, its BootResult) of one boot of image as the ESP's
    default loader up to the probe's END, or None (said why) when it failed."""
    disk = harness.fat_image(workdir / f"{name}.img", {"EFI/BOOT/BOOTX64.EFI": image})
    m = PinnedMachine(workdir, disks=[disk], name=name)
    try:
        return m, m.start().run_to(harness.END_LINE, timeout=120)
    except harness.BootError as e:
        print(f"{name}: no END line ({str(e).splitlines()[0]}), left out")
        return None
    finally:
        m.stop()


def option_time(workdir, name, image, first_line):
    """(wall seconds and QEMU processor seconds from the boot option's start to
    its first line, wall seconds from QEMU's start to END), or None when the
    boot failed; the processor seconds are None when QEMU was already ending
    as the first line came (a program that stops at once)."""
    booted = boot_to_end(workdir, name, image)
    if not booted:
        return None
    m, r = booted
    start, first = r.time_of(STARTING), r.time_of(first_line)
    if start is None or first is None:
        print(f"{name}: no boot option start or first line, left out")
        return None
    cpu_start, cpu_first = m.cpu_at[start], m.cpu_at[first]
    cpu = cpu_first - cpu_start if cpu_start is not None and cpu_first is not None else None
    return first - start, cpu, r.time_of(harness.END_LINE)


def spread_ms(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return (f"median {statistics.median(values) * 1e3:6.1f} ms "
            f"({min(values) * 1e3:.1f}-{max(values) * 1e3:.1f})")


def main():
    images = {"demo UKI": (harness.BUILD / "demo.efi", KERNEL_ENTRY),
              "kovix + probe": (harness.BUILD / "kovix/kovix", KERNEL_ENTRY),
              "minimal EFI app": (harness.BUILD / "tests/hello.efi", APP_GREETING)}
    for name, (image, _) in images.items():
        if not image.exists():
            print(f"{name}: {image} not built (make bench builds it)")
            return 1
    PinnedMachine.core = bench_stats.pick_core()
    pairs = bench_stats.rounds(PAIRS_DEFAULT, PAIRS_MIN)
    runs = {name: [] for name in images}
    own, own_cpu = [], []
    with tempfile.TemporaryDirectory(prefix="velmorn-bench-") as d:
        work = Path(d)
        for i in range(pairs):
            got = {name: option_time(work, f"{name.split()[0]}{i}", image, line)
                   for name, (image, line) in images.items()}
            for name, t in got.items():
                if t:
                    runs[name].append(t)
            uki, direct = got["demo UKI"], got["kovix + probe"]
            if uki and direct:
                own.append(uki[0] - direct[0])
                if uki[1] is not None and direct[1] is not None:
                    own_cpu.append(uki[1] - direct[1])

    print(f"{pairs} interleaved pairs (demo UKI, kovix), a minimal EFI app after each, "
          f"QEMU pinned to CPU {PinnedMachine.core}")
    print(f"{'boot option start -> first line':<32} {'QEMU processor time':<30} {'wall clock':<30} "
          f"{'QEMU start -> END':>17}")
    for name, r in runs.items():
        if r:
            print(f"{name:<32} {spread_ms([t[1] for t in r]):<30} {spread_ms([t[0] for t in r]):<30} "
                  f"{statistics.median(t[2] for t in r):16.3f}s")
    if not own_cpu:
        print("no pair booted both images: no stub time")
        return 1
    median_own = statistics.median(own_cpu) * 1e3
    print(f"the stub's own time (UKI option - kovix option per pair, QEMU processor time): "
          f"{spread_ms(own_cpu)}, {len(own_cpu)} pairs")
    # The verdict on the stub's cost is the guest-instruction count's
    # (stub_steps.py): these pairs spread over tens of milliseconds on a
    # shared machine, so their median is reported beside the former target.
    print(f"  no target (the guest-instruction count carries it); median {median_own:.1f} ms "
          f"against the former {STUB_TIME_TARGET_MS:.1f} ms (half of {STUB_TIME_BASELINE_MS:.1f} ms)")
    # The fastest boot of each is the one least slowed by the machine's other work.
    fastest = min(t[0] for t in runs["demo UKI"]) - min(t[0] for t in runs["kovix + probe"])
    print(f"  by the wall clock: {spread_ms(own)}; fastest UKI - fastest kovix {fastest * 1e3:.1f} ms")
    app = runs["minimal EFI app"]
    if app:
        base = statistics.median(t[2] for t in app)
        whole = {name: statistics.median(t[2] for t in runs[name]) / base
                 for name in ("demo UKI", "kovix + probe") if runs[name]}
        print("whole boot (QEMU start -> END) against the minimal EFI app's: " +
              ", ".join(f"{name} {ratio:.3f}" for name, ratio in whole.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
