#!/usr/bin/env bash
# Installs the Debian packages named in mk/packages.txt that are not installed
# yet, one set at a time: one line per set that needs something, and apt's own
# output only when it fails (it is kept in build/packages/apt.log). Runs
# apt-get update once, only when something is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
list=${1:-mk/packages.txt}
log="$top/build/packages/apt.log"

# sets: set names in file order; missing[set]: its packages not installed yet.
sets=(packages)
declare -A missing=()
set_name=packages
while read -r line; do
  [[ -z "$line" || "$line" == \#* ]] && continue
  if [[ "$line" =~ ^\[(.+)\]$ ]]; then
    set_name=${BASH_REMATCH[1]}
    sets+=("$set_name")
    continue
  fi
  pkg=${line%%[[:space:]]*}
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing[$set_name]+="${missing[$set_name]:+ }$pkg"
  fi
done < "$list"
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages and not root: ${missing[*]}" >&2
  exit 1
fi

# run WHAT COMMAND...: COMMAND's output goes to the log, and to stderr as well
# when it fails.
run() {
  local what=$1 out
  shift
  if ! out=$("$@" 2>&1); then
    printf '== %s\n%s\n' "$*" "$out" >>"$log"
    echo "packages: $what failed; apt's output (kept in ${log#"$top"/}):" >&2
    printf '%s\n' "$out" >&2
    exit 1
  fi
  printf '== %s\n%s\n' "$*" "$out" >>"$log"
}

mkdir -p "$(dirname "$log")"
: >"$log"
export DEBIAN_FRONTEND=noninteractive
run "apt-get update" apt-get update
for s in "${sets[@]}"; do
  [[ -n "${missing[$s]:-}" ]] || continue
  echo "packages: $s: installing ${missing[$s]}"
  # The set's names, split into words on purpose.
  # shellcheck disable=SC2086
  run "$s: apt-get install" apt-get install -y --no-install-recommends ${missing[$s]}
done
