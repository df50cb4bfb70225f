#!/usr/bin/env bash
# Boot timing under OVMF: the stub's own time (the demo UKI against kovix
# started directly, interleaved pairs, QEMU pinned to one CPU) and the whole
# boot against a minimal EFI application.
set -euo pipefail
exec "${PY:-/usr/bin/python3}" "$(dirname "$0")/boot_bench.py"
