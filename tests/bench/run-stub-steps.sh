#!/usr/bin/env bash
# The stub's boot steps one by one: the bench build of the stub in the demo
# UKI, booted under OVMF, its per-step times as a table of medians.
set -euo pipefail
exec "${PY:-/usr/bin/python3}" "$(dirname "$0")/stub_steps.py"
