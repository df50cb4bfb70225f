#!/usr/bin/env bash
# The kernel unpacker against the zstd command on the same frame: a 40 MiB
# kernel-like payload (machine code from the installed libLLVM, 2 MiB-aligned
# LOAD segment, 300,000 32-bit and 100,000 64-bit relocation sites) packed as
# the image carries it. The unpacker runs as the image builds it (-O2, general
# registers only, no red zone, its own memcpy/memmove/memset, zstd with the
# image's flags) and also moves the segment and relocates; the command only
# decodes into /dev/null. Prints both throughputs and their ratio, and for
# reference Debian's full libzstd decoding the frame in memory.
set -euo pipefail
TOP=${TOP:-$(cd "$(dirname "$0")/../.." && pwd)}
B=${B:-$TOP/build}
PY=${PY:-/usr/bin/python3}
RUNS=${RUNS:-5}
work=$B/bench/unpacker
mkdir -p "$work"
zstd_lib=$B/zstd/libzstd-decompress.a
[[ -f $zstd_lib ]] || { echo "missing $zstd_lib: run make first" >&2; exit 1; }

# --- the bench program, with the image's flags ------------------------------
image_flags=(-std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
             -mno-red-zone -mgeneral-regs-only -fpie -fvisibility=hidden -DVELMORN_BENCH
             -I"$TOP" -I"$TOP/include")
objs=()
for src in kernel-image/decompressor/unpack.cpp kernel-image/decompressor/boot-libc.cpp \
           kernel-image/decompressor/boot-string.cpp kernel-image/decompressor/boot-console.cpp \
           kernel-image/decompressor/format.cpp; do
  obj=$work/$(basename "$src" .cpp).o
  extra=()
  [[ $src == *boot-libc.cpp ]] && extra=(-fno-builtin)
  clang++-19 "${image_flags[@]}" "${extra[@]}" -c "$TOP/$src" -o "$obj"
  objs+=("$obj")
done
clang++-19 -std=c++20 -O2 -fpie -I"$TOP" -I"$TOP/include" -c "$TOP/tests/bench/unpacker_bench.cpp" \
  -o "$work/main.o"
clang++-19 -pie -o "$work/unpacker-bench" "$work/main.o" "${objs[@]}" "$zstd_lib" -ldl

# --- the payload (made once) ------------------------------------------------
if [[ ! -f $work/payload.bin || ! -f $work/layout ]]; then
  "$PY" - "$work" <<'PYEOF'
import os, random, struct, sys
work = sys.argv[1]
MiB = 1 << 20
link_base = 0x1000000
code_path = '/usr/lib/x86_64-linux-gnu/libLLVM.so.19.1'
with open(code_path, 'rb') as f:
    f.seek(16 * MiB)
    code = bytearray(f.read(40 * MiB))
assert len(code) == 40 * MiB, code_path
seg_off = 2 * MiB
head = bytearray(seg_off)
head[0:4] = b'\x7fELF'
struct.pack_into('<QQ', head, 0x18, link_base + 0x1000, 64)
struct.pack_into('<H', head, 0x38, 1)
struct.pack_into('<IIQQQQQQ', head, 64, 1, 5, seg_off, 0xffffffff81000000, link_base,
                 len(code), len(code) + 4 * MiB, 2 * MiB)
rng = random.Random(7)
span = len(code) - 8
sites32 = sorted(rng.randrange(0, span, 4) for _ in range(300000))
sites64 = sorted(rng.randrange(0, span, 8) for _ in range(100000))
def word(k):
    return struct.pack('<i', ((0x81000000 + k) & 0xffffffff) - (1 << 32))
table = struct.pack('<i', 0) + b''.join(word(k) for k in reversed(sites64)) + \
        struct.pack('<i', 0) + b''.join(word(k) for k in reversed(sites32))
image = bytes(head) + bytes(code) + table
open(os.path.join(work, 'image.bin'), 'wb').write(image)
open(os.path.join(work, 'layout'), 'w').write('%d %d %d\n' % (len(image), len(code) + 4 * MiB, span))
PYEOF
  zstd -q -f -19 -T0 --check --no-content-size "$work/image.bin" -o "$work/frame.zst"
  read -r image_size _ < "$work/layout"
  { cat "$work/frame.zst"; "$PY" -c "import struct,sys; sys.stdout.buffer.write(struct.pack('<I', $image_size))"; } \
    > "$work/payload.bin"
  rm -f "$work/image.bin"
fi
read -r image_size memory_size span < "$work/layout"

# --- measure -----------------------------------------------------------------
read -r ours lib < <("$work/unpacker-bench" "$work/payload.bin" "$image_size" "$memory_size" "$span" "$RUNS")
[[ -n ${ours:-} ]] || { echo "unpacker-bench failed" >&2; exit 1; }
best_cmd=
for ((i = 0; i < RUNS; i++)); do
  t0=$(date +%s%N)
  zstd -q -d -c "$work/frame.zst" > /dev/null
  t1=$(date +%s%N)
  t=$(( t1 - t0 ))
  [[ -z $best_cmd || $t -lt $best_cmd ]] && best_cmd=$t
done
"$PY" - "$image_size" "$ours" "$best_cmd" "$lib" <<'PYEOF'
import sys
size, ours, cmd_ns, lib = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
cmd = cmd_ns / 1e9
mb = size / 1e6
ratio = (mb / ours) / (mb / cmd)
print('unpacker (decompress + load + relocate): %8.1f MB/s  (%.1f ms for %.1f MB)' % (mb / ours, ours * 1e3, mb))
print('zstd -d (decompress to /dev/null):       %8.1f MB/s  (%.1f ms)' % (mb / cmd, cmd * 1e3))
print('ratio unpacker / zstd -d: %.2f  (target >= 0.85: %s)' % (ratio, 'met' if ratio >= 0.85 else 'NOT met'))
if lib > 0:
    print('for reference, libzstd in memory:       %8.1f MB/s  (unpacker at %.2f of it)' % (mb / lib, lib / ours))
PYEOF
