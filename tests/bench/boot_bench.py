"""Boot timing under OVMF, side by side in one run: the firmware starting a
minimal EFI application (build/tests/hello.efi) against full boots to the
probe kernel's END line (kovix started directly, and the demo UKI when it gets
there). Reports medians of five of the time from the firmware starting the
boot option to END and from QEMU's start to END, their ratio to the minimal
application, and what the stub adds to the whole boot over kovix started
directly with the same payload (target: under 10 %)."""
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "boot"))
import harness  # noqa: E402

ROUNDS = 5
STARTING = r'BdsDxe: starting Boot[0-9A-F]{4} "'


def one(workdir, name, image):
    disk = harness.fat_image(workdir / f"{name}.img", {"EFI/BOOT/BOOTX64.EFI": image})
    r = harness.boot(workdir, disks=[disk], name=name, timeout=90)
    return r.time_of(harness.END_LINE) - r.time_of(STARTING), r.time_of(harness.END_LINE)


def main():
    images = {"minimal EFI app": harness.BUILD / "tests/hello.efi",
              "kovix + probe": harness.BUILD / "kovix/kovix",
              "demo UKI": harness.BUILD / "demo.efi"}
    results = {}
    with tempfile.TemporaryDirectory(prefix="velmorn-bench-") as d:
        work = Path(d)
        for name, image in images.items():
            if not image.exists():
                print(f"{name}: {image} not built, skipped")
                continue
            runs = []
            try:
                for i in range(ROUNDS):
                    runs.append(one(work, f"{name.split()[0]}{i}", image))
            except harness.BootError as e:
                print(f"{name}: no END line ({str(e).splitlines()[0]}), skipped")
                continue
            results[name] = (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs))
    base = results.get("minimal EFI app")
    print(f"{'image':<18} {'option start->END':>18} {'QEMU start->END':>16} {'ratio':>7}")
    for name, (run, total) in results.items():
        ratio = f"{run / base[0]:7.2f}" if base and base[0] > 0 else "      -"
        print(f"{name:<18} {run:17.3f}s {total:15.3f}s {ratio}")
    direct, uki = results.get("kovix + probe"), results.get("demo UKI")
    if direct and uki:
        # The boot as a user waits for it (QEMU start to END) carries the
        # target; the boot option's own time shows what the stub costs in itself.
        added = uki[1] / direct[1] - 1
        print(f"the stub adds {added * 100:.1f} % to the boot of kovix started directly "
              f"(target: under 10 %); {(uki[0] - direct[0]) * 1000:.0f} ms of the boot option's own time")
    return 0 if base else 1


if __name__ == "__main__":
    sys.exit(main())
