"""What the benchmarks share: the one processor all their contenders are pinned
to, and ratios over alternating rounds (A B A B ...) summarised as the ratio
of the best rounds with the median and spread of the per-round ratios, each
printed with its target. A target not met is printed, never a failure.

The best rounds are the fastest tenth of each contender's rounds (at least
BEST_ROUNDS_MIN), their times averaged: a shared machine slows rounds down
and never speeds one up, so the fast end is the measure, and a mean over a
tenth is not decided by one lucky round."""
import os
import statistics
import time

def rounds(default, minimum):
    """Rounds of an alternating comparison: BENCH_ROUNDS when set, never fewer
    than the minimum that its median and spread need."""
    return max(int(os.environ.get("BENCH_ROUNDS", default)), minimum)


def _busy_jiffies():
    busy = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                v = [int(x) for x in fields]
                busy[int(name[3:])] = sum(v) - v[3] - v[4]  # all but idle and iowait
    return busy


def pick_core():
    """The CPU every contender runs on: BENCH_CORE when set, else the least busy
    of the CPUs this process may use over a short sample (the machine is shared)."""
    if os.environ.get("BENCH_CORE"):
        return int(os.environ["BENCH_CORE"])
    before = _busy_jiffies()
    time.sleep(0.5)
    after = _busy_jiffies()
    allowed = sorted(os.sched_getaffinity(0))
    return min(allowed, key=lambda c: (after.get(c, 0) - before.get(c, 0), -c))


def pinned(core, command):
    return ["taskset", "-c", str(core), *map(str, command)]


BEST_ROUNDS_MIN = 3


def best_rounds(times):
    """The mean time of the fastest tenth of the rounds (at least BEST_ROUNDS_MIN)."""
    fastest = sorted(times)[:max(BEST_ROUNDS_MIN, len(times) // 10)]
    return statistics.fmean(fastest)


def speed_ratio(anchor, ours):
    """How fast `ours` runs against `anchor` (times of the same rounds, in the
    order they alternated): the best rounds' ratio, the per-round median and
    the lowest and highest per-round ratio."""
    per_round = [a / o for a, o in zip(anchor, ours) if a > 0 and o > 0]
    return {"best": best_rounds(anchor) / best_rounds(ours),
            "median": statistics.median(per_round),
            "low": min(per_round), "high": max(per_round), "rounds": len(per_round)}


def ratio_line(label, r, target=None):
    """One printed ratio; with a target (a lower bound), whether it is met."""
    text = (f"{label:<44} {r['best']:5.3f}  (median {r['median']:.3f}, "
            f"spread {r['low']:.2f}-{r['high']:.2f}, {r['rounds']} rounds)")
    if target is not None:
        text += f"  target >= {target:.2f}: {'met' if r['best'] >= target else 'NOT met'}"
    return text
