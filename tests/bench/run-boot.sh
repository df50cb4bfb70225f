#!/usr/bin/env bash
# Boot timing under OVMF: full boots against a minimal EFI application (medians of 5).
set -euo pipefail
exec "${PY:-/usr/bin/python3}" "$(dirname "$0")/boot_bench.py"
