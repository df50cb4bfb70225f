#!/usr/bin/env bash
# Runs every built fuzz target (BUILD/fuzz-*) for SECONDS seconds, in
# parallel, each on a scratch copy of its seed corpus, and prints one summary
# line. A target that crashes or finds a property violation fails.
set -uo pipefail
build=$(cd "$1" && pwd); seconds=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
shopt -s nullglob
targets=("$build"/fuzz-*)
if [[ ${#targets[@]} -eq 0 ]]; then echo "fuzz: no targets"; exit 0; fi
pids=(); names=()
for t in "${targets[@]}"; do
  [[ -x $t && -f $t ]] || continue
  name=${t##*/fuzz-}
  mkdir -p "$work/$name/corpus" "$work/$name/art"
  [[ -d $top/tests/fuzz/corpus/$name ]] && cp -r "$top/tests/fuzz/corpus/$name/." "$work/$name/corpus/"
  ( cd "$work/$name" && "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$work/$name/art/" -print_final_stats=0 corpus >"$work/$name/log" 2>&1 ) &
  pids+=($!); names+=("$name")
done
passed=0; failed=0; bad=()
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then passed=$((passed+1)); echo "fuzz ${names[$i]}: ok"
  else failed=$((failed+1)); bad+=("${names[$i]}"); echo "fuzz ${names[$i]}: FAILED"
  fi
done
# Failures last, so that a log cut to its tail still shows what broke.
for name in "${bad[@]}"; do
  echo "=== fuzz $name: the end of its log"
  grep -v -e '^#[0-9]' "$work/$name/log" | tail -n 30
  for a in "$work/$name"/art/*; do
    echo "artifact: $(basename "$a") ($(stat -c %s "$a") bytes) $(xxd -p "$a" | tr -d '\n' | head -c 512)"
    # Keep the input where a later run (or a person) can find it.
    mkdir -p "$top/build/fuzz-artifacts/$name" && cp "$a" "$top/build/fuzz-artifacts/$name/"
  done
done
echo "fuzz: $passed passed, $failed failed${bad:+ (${bad[*]})}"
[[ $failed -eq 0 ]]
