#!/usr/bin/env bash
# The kernel unpacker and kovix's zstd against Debian's libzstd decoding the
# same frame in memory: a 40 MiB kernel-like payload (machine code from the
# installed libLLVM, 2 MiB-aligned LOAD segment, 300,000 32-bit and 100,000
# 64-bit relocation sites) packed as the image carries it. The contenders are
# modules loaded side by side into one driver (bench_driver.cpp), each with
# its symbols kept to itself, and timed one after the other in every round:
#   - Debian's libzstd (the system libzstd.so), the anchor;
#   - kovix's zstd objects (build/zstd, the image's flags), decode alone;
#   - the same sources built without BMI2 dispatch and assembly (the earlier
#     build, build/zstd/portable), decode alone;
#   - the same sources built by Debian's GCC with -O2 -mgeneral-regs-only, as
#     zstd builds itself otherwise (its BMI2 dispatch and assembly), decode
#     alone: the peer without SIMD that kovix's decode is held against;
#   - the unpacker as the image builds it (-O2, general registers only, no
#     red zone, its own memcpy/memmove/memset): decompress + load + relocate,
#     and the load-and-relocate stage alone;
#   - the zstd command decoding into /dev/null (a whole process; reference).
# unpacker_bench.py pins the driver to one CPU and prints the ratios.
set -euo pipefail
TOP=${TOP:-$(cd "$(dirname "$0")/../.." && pwd)}
B=${B:-$TOP/build}
PY=${PY:-/usr/bin/python3}
work=$B/bench/unpacker
mkdir -p "$work"
zstd_lib=$B/zstd/libzstd-decompress.a
portable_lib=$B/zstd/portable/libzstd-decompress.a
for lib in "$zstd_lib" "$portable_lib"; do
  [[ -f $lib ]] || { echo "missing $lib: run make bench" >&2; exit 1; }
done
zstd_tree=$B/zstd-src/tree/lib
[[ -d $zstd_tree ]] || { echo "missing $zstd_tree: run make bench" >&2; exit 1; }

# --- the contenders -----------------------------------------------------------
# The unpacker's sources with the image's flags.
image_flags=(-std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
             -mno-red-zone -mgeneral-regs-only -fpie -fvisibility=hidden -DVELMORN_BENCH
             -I"$TOP" -I"$TOP/include")
objs=()
for src in kernel-image/common/unpack.cpp kernel-image/common/boot-libc.cpp \
           kernel-image/common/boot-string.cpp kernel-image/common/boot-console.cpp \
           kernel-image/common/cpu-features.cpp kernel-image/common/format.cpp \
           kernel-image/common/phys-mem.cpp; do
  obj=$work/$(basename "$src" .cpp).o
  extra=()
  [[ $src == *boot-libc.cpp ]] && extra=(-fno-builtin)
  clang++-19 "${image_flags[@]}" "${extra[@]}" -c "$TOP/$src" -o "$obj"
  objs+=("$obj")
done
module_flags=(-std=c++20 -O2 -fPIC -fvisibility=hidden -I"$TOP" -I"$TOP/include")
clang++-19 "${module_flags[@]}" -c "$TOP/tests/bench/unpacker_bench.cpp" -o "$work/unpacker-module.o"
clang++-19 -shared -o "$work/unpacker.so" "$work/unpacker-module.o" "${objs[@]}" "$zstd_lib"
# Decode alone: one source, three libraries; the C library's memory routines.
clang++-19 "${module_flags[@]}" -DKOVIX_ZSTD -c "$TOP/tests/bench/decode_bench.cpp" -o "$work/decode-kovix.o"
clang++-19 "${module_flags[@]}" -c "$TOP/tests/bench/decode_bench.cpp" -o "$work/decode-system.o"
clang++-19 -shared -o "$work/decode-kovix.so" "$work/decode-kovix.o" "$work/cpu-features.o" "$zstd_lib"
clang++-19 -shared -o "$work/decode-portable.so" "$work/decode-kovix.o" "$work/cpu-features.o" "$portable_lib"
clang++-19 -shared -o "$work/decode-libzstd.so" "$work/decode-system.o" -lzstd
# The GCC peer: zstd's nine decompression files (and its Huffman assembly)
# with the defines of kovix's build, nothing else of kovix's.
gcc_objs=()
mkdir -p "$work/gcc"
for src in common/entropy_common.c common/error_private.c common/fse_decompress.c \
           common/xxhash.c common/zstd_common.c decompress/huf_decompress.c \
           decompress/zstd_ddict.c decompress/zstd_decompress.c \
           decompress/zstd_decompress_block.c decompress/huf_decompress_amd64.S; do
  obj=$work/gcc/$(basename "${src%.*}").o
  gcc -O2 -mgeneral-regs-only -fPIC -fvisibility=hidden -DZSTD_NO_TRACE -DZSTD_LEGACY_SUPPORT=0 \
      -DZSTDLIB_VISIBLE= -w -c "$zstd_tree/$src" -o "$obj"
  gcc_objs+=("$obj")
done
clang++-19 -shared -o "$work/decode-gcc.so" "$work/decode-system.o" "${gcc_objs[@]}"
clang++-19 -std=c++20 -O2 -I"$TOP" -o "$work/unpacker-bench" "$TOP/tests/bench/bench_driver.cpp" -ldl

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

# --- measure -----------------------------------------------------------------
exec "$PY" "$TOP/tests/bench/unpacker_bench.py" "$work"
