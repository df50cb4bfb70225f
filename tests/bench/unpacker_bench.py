"""The unpacker bench's rounds: runs the driver (bench_driver.cpp, built with
its contender modules by run-unpacker.sh in WORK) pinned to one CPU, where the
contenders take turns in every round, and prints each contender's best and
median processor time and the speed ratios against Debian's libzstd decoding
the same frame and against zstd built by GCC without SIMD, with their
targets.
Usage: unpacker_bench.py WORK"""
import statistics
import subprocess
import sys
from pathlib import Path

import bench_stats

# kovix's zstd decode alone against the same zstd sources built by Debian's
# GCC with -O2 -mgeneral-regs-only: the peer without SIMD, as kovix's decoder
# must run. Debian's libzstd (SSE2) is the reference beside it, without a
# target.
DECODE_TARGET = 0.98
# Speed against libzstd decoding the same frame in memory.
UNPACKER_TARGET = 0.92  # the whole unpacker: decompress + load + relocate

# The driver's columns, in its order.
CONTENDERS = {
    "libzstd": "Debian libzstd, ZSTD_decompressDCtx (anchor)",
    "kovix zstd": "kovix zstd decode alone (BMI2 dispatch, asm)",
    "portable": "kovix zstd without BMI2 dispatch and asm",
    "gcc": "zstd by GCC -O2 -mgeneral-regs-only",
    "unpacker": "unpacker: decompress + load + relocate",
    "stage": "  of which load + relocate (timed alone)",
    "zstd -d": "zstd -d command, whole process, /dev/null",
}


def main():
    work = Path(sys.argv[1])
    image_size = int((work / "layout").read_text().split()[0])
    core = bench_stats.pick_core()
    n = bench_stats.rounds(61, 31)
    out = subprocess.run(bench_stats.pinned(core, [work / "unpacker-bench", work, n]), check=True,
                         capture_output=True, text=True).stdout
    rows = [[float(x) for x in line.split()] for line in out.splitlines()]
    times = {name: [row[i] for row in rows] for i, name in enumerate(CONTENDERS)}

    mb = image_size / 1e6
    print(f"{mb:.1f} MB image, {n} rounds in turn, processor time, pinned to CPU {core}")
    print(f"{'contender':<46} {'best ms':>8} {'median ms':>10} {'MB/s':>7}   (best: the fastest tenth's mean)")
    for name, label in CONTENDERS.items():
        t = times[name]
        best = bench_stats.best_rounds(t)
        rate = f"{mb / best:7.0f}" if name != "stage" else ""
        print(f"{label:<46} {best * 1e3:8.2f} {statistics.median(t) * 1e3:10.2f} {rate}")
    print("speed ratios, best rounds (per-round median and spread beside):")
    lib = times["libzstd"]
    print(bench_stats.ratio_line("kovix zstd decode alone / GCC no-SIMD peer",
                                 bench_stats.speed_ratio(times["gcc"], times["kovix zstd"]),
                                 DECODE_TARGET))
    print(bench_stats.ratio_line("kovix zstd decode alone / libzstd (reference)",
                                 bench_stats.speed_ratio(lib, times["kovix zstd"])))
    print(bench_stats.ratio_line("unpacker / libzstd",
                                 bench_stats.speed_ratio(lib, times["unpacker"]), UNPACKER_TARGET))
    print(bench_stats.ratio_line("kovix zstd / the same without BMI2 and asm",
                                 bench_stats.speed_ratio(times["portable"], times["kovix zstd"])))
    print(bench_stats.ratio_line("kovix zstd without BMI2 and asm / libzstd",
                                 bench_stats.speed_ratio(lib, times["portable"])))
    print(bench_stats.ratio_line("GCC no-SIMD peer / libzstd",
                                 bench_stats.speed_ratio(lib, times["gcc"])))
    print(bench_stats.ratio_line("unpacker / zstd -d command (reference)",
                                 bench_stats.speed_ratio(times["zstd -d"], times["unpacker"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
