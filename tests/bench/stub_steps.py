"""The stub's cost in guest instructions. Under QEMU's -icount shift=N the
guest's time stamp counter advances by 2^N for every instruction the guest
executes (sleep=off: an idle processor jumps to the next timer instead of
waiting on the host's clock), so time stamps taken inside the guest become
instruction counts that do not depend on how busy the host is. Each run boots
three kinds of machine side by side, each until two of its boots agree
(BOOTS_PER_KIND, SAME_COUNT):
  - the demo UKI around the bench build of the stub (build/stub-bench/
    demo.efi, VELMORN_BENCH_STEPS): it prints each boot step's ticks, the
    share of them spent inside firmware calls and the number of those calls
    ("velmorn-bench: step NAME TICKS FIRMWARE CALLS"), and a "tsc-check"
    line: the ticks of a loop of a known instruction count;
  - the demo UKI and kovix started directly, each as the target of the
    bench's boot option (build/tests/bench-start.efi), which takes the time
    stamp just before it starts the target (where OVMF's boot manager says
    "starting Boot0001") and leaves it in a configuration table; the probe
    kernel reports it (bench_start_tsc) with its own stamp at entry
    (entry_tsc). Their difference is the road's count from the option's
    start to the kernel proper; the UKI's minus kovix's is what the stub
    adds, the same figure as boot_bench.py's pairs but counted instead of
    timed.
It prints the step table (medians over the runs), each run's step total and
UKI-minus-kovix count, whether the runs agree, and the total's target."""
import concurrent.futures
import os
import re
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "boot"))
import harness  # noqa: E402

import bench_stats  # noqa: E402

# shift=0 makes the counter count instructions one for one, but OVMF spends
# about 1.6 s of guest time in busy waits before the boot option, which then
# cost 1.6 G instructions: a boot takes half a minute. At shift=2 a tick is a
# quarter instruction's worth of guest time (the counter runs four times as
# fast) and the waits cost a quarter: the counts inside the stub and kovix
# come out the same, and the boot takes a third of the time. The tsc-check
# line shows the ratio on every run.
ICOUNT_SHIFT = int(os.environ.get("BENCH_ICOUNT_SHIFT", "2"))
ICOUNT = ["-icount", f"shift={ICOUNT_SHIFT},sleep=off"]
RUNS = 3
# Boots of each kind in a run. A count is nearly the same boot after boot
# (within about 0.3 %), except when a disk read the firmware waits for
# completes late because QEMU's I/O thread found no free host CPU: the guest
# then counts the instructions of its polling loop on top (+0.07 M to +0.77 M,
# in about one boot of eight on a loaded machine, and in both boots of one
# kind now and then). Such waits only ever add. So each kind boots twice side
# by side, then once more at a time until two of its counts lie within
# SAME_COUNT of each other (at most MAX_BOOTS_PER_KIND boots), and the lower
# of that pair is the kind's count: a late read is not repeated to the
# instruction.
BOOTS_PER_KIND = 2
MAX_BOOTS_PER_KIND = 6
SAME_COUNT = 0.005
# The step table's total, measured at 2.7 M guest instructions when this
# count was set up.
STEP_TOTAL_TARGET = 2_800_000
# Runs agree when their highest and lowest figure lie within this share of
# the median.
AGREEMENT = 0.02
# A boot under -icount takes several times as long as one without.
BOOT_TIMEOUT = 600

STEP = re.compile(r"velmorn-bench: step (\S+) (\d+) (\d+) (\d+)")
TSC_CHECK = re.compile(r"velmorn-bench: tsc-check (\d+) (\d+)")


def boot(workdir, name, files):
    """The BootResult of one boot of an ESP holding files, up to the probe's
    END, or None (said why) when it did not get there."""
    disk = harness.fat_image(workdir / f"{name}.img", files)
    m = harness.Machine(workdir, disks=[disk], name=name, extra_args=ICOUNT)
    try:
        return m.start().run_to(harness.END_LINE, timeout=BOOT_TIMEOUT)
    except harness.BootError as e:
        print(f"{name}: no END line ({str(e).splitlines()[0]}), left out")
        return None
    finally:
        m.stop()


def instructions(ticks):
    return ticks >> ICOUNT_SHIFT


def steps_of(r):
    """{step: (instructions, in firmware calls, calls)} in the order the stub
    ran them (a step noted more than once counts with its sums), and the
    tsc-check (instructions, ticks)."""
    steps = {}
    for name, ticks, firmware, calls in STEP.findall(r.text):
        t, f, c = steps.get(name, (0, 0, 0))
        steps[name] = (t + instructions(int(ticks)), f + instructions(int(firmware)), c + int(calls))
    check = TSC_CHECK.search(r.text)
    return steps, (int(check.group(1)), int(check.group(2))) if check else None


def road_of(r):
    """Instructions from the bench option's StartImage to the probe's entry."""
    start, entry = r.value("bench_start_tsc"), r.value("entry_tsc")
    if start is None or entry is None:
        return None
    return instructions(int(entry, 0) - int(start, 0))


def agreeing_pair(counts):
    """The lower count of the lowest pair that lies within SAME_COUNT, or None."""
    ordered = sorted(counts)
    for low, high in zip(ordered, ordered[1:]):
        if high - low <= SAME_COUNT * low:
            return low
    return None


def one_run(workdir, i, images):
    """(the step table and tsc-check of the bench UKI's boot with the agreed
    total, the agreed count of each road, and every boot's figure)."""
    start = images["bench-start"]
    plans = {"steps": {"EFI/BOOT/BOOTX64.EFI": images["bench UKI"]},
             "uki": {"EFI/BOOT/BOOTX64.EFI": start, "bench-target.efi": images["demo UKI"]},
             "kovix": {"EFI/BOOT/BOOTX64.EFI": start, "bench-target.efi": images["kovix"]}}
    figures = {kind: [] for kind in plans}  # (count, steps and tsc-check or None)
    booted = {kind: 0 for kind in plans}

    def note(kind, r):
        if r is None:
            return
        if kind == "steps":
            table = steps_of(r)
            if "total" in table[0]:
                figures[kind].append((table[0]["total"][0], table))
        else:
            count = road_of(r)
            if count is not None:
                figures[kind].append((count, None))

    def boot_all(jobs):
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            futures = {}
            for kind in jobs:
                futures[pool.submit(boot, workdir, f"{kind}{i}-{booted[kind]}", plans[kind])] = kind
                booted[kind] += 1
            for f in concurrent.futures.as_completed(futures):
                note(futures[f], f.result())

    boot_all([kind for kind in plans for _ in range(BOOTS_PER_KIND)])
    while True:
        more = [kind for kind in plans if agreeing_pair([c for c, _ in figures[kind]]) is None
                and booted[kind] < MAX_BOOTS_PER_KIND]
        if not more:
            break
        boot_all(more)

    agreed = {kind: agreeing_pair([c for c, _ in figures[kind]]) for kind in plans}
    steps = next((t for c, t in figures["steps"] if c == agreed["steps"]), ({}, None))
    seen = {kind: [c for c, _ in figures[kind]] for kind in plans}
    return steps[0], steps[1], agreed["uki"], agreed["kovix"], seen


def agreement(values):
    """(agree, spread): whether the runs' figures lie within AGREEMENT of
    their median, and their spread as a share of it."""
    mid = statistics.median(values)
    spread = (max(values) - min(values)) / mid if mid else float("inf")
    return len(values) == RUNS and spread <= AGREEMENT, spread


def mi(n):
    return f"{n / 1e6:.3f} M"


def main():
    images = {"bench UKI": harness.BUILD / "stub-bench/demo.efi", "demo UKI": harness.BUILD / "demo.efi",
              "kovix": harness.BUILD / "kovix/kovix", "bench-start": harness.BUILD / "tests/bench-start.efi"}
    for name, image in images.items():
        if not image.exists():
            print(f"{name}: {image} not built (make bench builds it)")
            return 1
    runs = []
    with tempfile.TemporaryDirectory(prefix="velmorn-icount-") as d:
        for i in range(RUNS):
            runs.append(one_run(Path(d), i, images))

    checks = [c for _, c, _, _, _ in runs if c]
    print(f"guest instructions under QEMU -icount shift={ICOUNT_SHIFT},sleep=off, {RUNS} runs; "
          "time stamp counter check (a loop of known length): " +
          ", ".join(f"{t} ticks for {n} instructions ({t / n:.4f} = 2^{ICOUNT_SHIFT} x)"
                    for n, t in checks))
    tables = [s for s, _, _, _, _ in runs if s]
    order = list(tables[0]) if tables else []
    if order:
        print(f"the stub's steps (bench build; medians of {len(tables)} runs; \"in firmware\": "
              "inside calls that leave the stub's image, \"calls\": how many)")
        print(f"{'step':<28} {'instructions':>12} {'in firmware':>12} {'own code':>10} {'calls':>6}")
        for name in order:
            v = [t[name] for t in tables if name in t]
            total, firmware = statistics.median(x[0] for x in v), statistics.median(x[1] for x in v)
            own = statistics.median(x[0] - x[1] for x in v)
            calls = statistics.median(x[2] for x in v)
            print(f"{name:<28} {total:12.0f} {firmware:12.0f} {own:10.0f} {calls:6.0f}")
    totals = [t["total"][0] for t in tables if "total" in t]
    uki_minus = [u - k for _, _, u, k, _ in runs if u is not None and k is not None]
    verdict = True
    if totals:
        agree, spread = agreement(totals)
        met = statistics.median(totals) <= STEP_TOTAL_TARGET
        print(f"step table total, runs: {', '.join(mi(t) for t in totals)}; "
              f"target <= {mi(STEP_TOTAL_TARGET)} (median): {'met' if met else 'NOT met'}; "
              f"agree within {AGREEMENT:.0%}: {'met' if agree else 'NOT met'} (spread {spread:.2%})")
    else:
        print("no run printed its steps")
        verdict = False
    if uki_minus:
        agree, spread = agreement(uki_minus)
        roads = "; ".join(f"UKI {mi(u)}, kovix {mi(k)}" for _, _, u, k, _ in runs
                          if u is not None and k is not None)
        print(f"UKI road minus kovix started directly (option start -> kernel proper), runs: "
              f"{', '.join(mi(x) for x in uki_minus)}; agree within {AGREEMENT:.0%}: "
              f"{'met' if agree else 'NOT met'} (spread {spread:.2%})")
        print(f"  the roads: {roads}")
    else:
        print("no run booted both roads: no UKI-minus-kovix count")
        verdict = False
    print("every boot (a kind counts the lower of its lowest two boots that agree): " + "; ".join(
        f"run {i + 1}: " + ", ".join(f"{kind} {'/'.join(mi(x) for x in seen[kind])}" for kind in seen)
        for i, (*_, seen) in enumerate(runs)))
    return 0 if verdict else 1


if __name__ == "__main__":
    sys.exit(main())
