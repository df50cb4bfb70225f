#!/usr/bin/env bash
# The firmware's memcpy/memset/memmove must not call themselves: the compiler
# turns byte loops into calls to exactly these routines. Checks the routines
# compiled the firmware way (mem-builtins.cpp with -fno-builtin, util.cpp as
# it is, at -O2 and -O3), the firmware build's objects and every linked
# firmware image already in the build.
set -euo pipefail
top=${VELMORN_TOP:?}; build=${VELMORN_BUILD:?}
objdump=llvm-objdump-19; nm=llvm-nm-19
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
routines='memcpy|memmove|memset|memcmp|memchr|efi_memcpy|efi_memmove|efi_memset|efi_memcmp|efi_memchr'
fail=0

# Prints "function -> instruction" for every call or jump from one of the
# routines to memcpy/memmove/memset (efi_memcpy etc., the work itself, are
# fine). Objects are judged by their relocations, linked images by targets.
bad_calls() {
  "$objdump" -d -r -C --no-show-raw-insn "$1" | awk -v re="^($routines)\$" '
    /^[0-9a-f]+ <.*>:$/ { f = $0; sub(/^[0-9a-f]+ </, "", f); sub(/[(>].*$/, "", f); inside = (f ~ re); next }
    !inside { next }
    /R_X86_64_[A-Z0-9_]+[ \t]+(memcpy|memmove|memset)([-+]|$)/ { print f " -> " $0; next }
    /(call|jmp)[a-z]*[ \t]/ && match($0, /<(memcpy|memmove|memset)>/) {
      t = substr($0, RSTART + 1, RLENGTH - 2); if (t != f || $0 ~ /call/) print f " -> " $0 }'
}

check() {
  local what=$1 file=$2 out
  out=$(bad_calls "$file")
  if [[ -n $out ]]; then echo "FAIL $what:"; echo "$out"; fail=1; else echo "ok   $what"; fi
}

# The firmware flags, and the same without -ffreestanding (which implies
# -fno-builtin in clang): the routines must not depend on that implication.
fw=(-std=c++20 -ffreestanding -nostdlib -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -mno-red-zone -fPIE -fstack-protector-strong -mstack-protector-guard=global
    -I"$top/include" -I"$top")
hosted=(-std=c++20 -fno-exceptions -fno-rtti -mno-red-zone -fPIE -I"$top/include" -I"$top")
for opt in -O2 -O3; do
  for mode in fw hosted; do
    declare -n f=$mode
    clang++-19 "${f[@]}" $opt -fno-builtin -c "$top/src/boot/mem-builtins.cpp" -o "$work/mem-$mode$opt.o"
    clang++-19 "${f[@]}" $opt -c "$top/src/boot/util.cpp" -o "$work/util-$mode$opt.o"
    check "mem-builtins.o $mode $opt" "$work/mem-$mode$opt.o"
    check "util.o $mode $opt" "$work/util-$mode$opt.o"
    unset -n f
  done
  # The check must see a real libcall: the same byte loop without the
  # protection has to be flagged, or the check proves nothing.
  printf '%s\n' '#include <stddef.h>' \
    'void *efi_memset(void *d, int c, size_t n) { unsigned char *p = (unsigned char *)d; while (n--) *p++ = (unsigned char)c; return d; }' \
    > "$work/probe.cpp"
  clang++-19 "${hosted[@]}" $opt -c "$work/probe.cpp" -o "$work/probe.o"
  if [[ -z $(bad_calls "$work/probe.o") ]]; then echo "FAIL the check misses an unprotected memset $opt"; fail=1; fi
done

# The firmware build's own objects, and linked firmware images that carry the routines.
while IFS= read -r -d '' obj; do check "${obj#$build/}" "$obj"; done \
  < <(find "$build" \( -path "$build/host" -o -path "$build/fuzz" \) -prune -o \
        \( -path '*/src/boot/mem-builtins.o' -o -path '*/src/boot/util.o' \) -type f -print0)
while IFS= read -r -d '' elf; do
  if "$nm" -C "$elf" 2>/dev/null | grep -qE ' [Tt] efi_memcpy\('; then check "${elf#$build/}" "$elf"; fi
done < <(find "$build" \( -path "$build/host" -o -path "$build/fuzz" \) -prune -o -name '*.elf' -type f -print0)
exit $fail
