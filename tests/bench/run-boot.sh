#!/usr/bin/env bash
# The stub's cost: first in guest instructions under QEMU's -icount
# (stub_steps.py: the step table of the bench build and the UKI road minus
# kovix started directly, three runs, with their targets), then as boot time
# (boot_bench.py: interleaved pairs of the demo UKI and kovix under OVMF,
# QEMU pinned to one CPU, processor time and wall clock, and the whole boot
# against a minimal EFI application).
set -euo pipefail
py=${PY:-/usr/bin/python3}
here=$(dirname "$0")
rc=0
"$py" "$here/stub_steps.py" || rc=1
"$py" "$here/boot_bench.py" || rc=1
exit $rc
