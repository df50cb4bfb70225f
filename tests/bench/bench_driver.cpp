// The unpacker bench's rounds, in one process that its caller pins to one
// CPU. Loads the contender modules run-unpacker.sh built in WORK, each with
// its symbols kept to itself, and times them one after the other in every
// round (A B C D E F G, B C D A E F G, ...): Debian's libzstd, kovix's zstd,
// kovix's zstd without BMI2 dispatch and asm, the same zstd sources built by
// GCC without SIMD (decode alone, the same frame into the same buffer), the
// unpacker (decompress + load + relocate), its
// load-and-relocate stage alone (on a fresh copy of the decompressed image),
// and the zstd command decoding into /dev/null as a whole process. Prints one
// line per round: the processor seconds of each, in that order.
// Usage: unpacker-bench WORK ROUNDS
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>

#include "tests/bench/bench_program.h"

extern char **environ;

namespace {

[[noreturn]] void fail(const char *message) { bench_fail("unpacker-bench", message); }

void *symbol(void *module, const char *name) {
  void *s = dlsym(module, name);
  if (!s) fail(name);
  return s;
}

void *load(const std::string &path) {
  void *m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m) fail(dlerror());
  return m;
}

std::string read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) fail("cannot read a file of the bench");
  std::string s;
  char buffer[1 << 16];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) s.append(buffer, n);
  fclose(f);
  return s;
}

// 2 MiB aligned (the unpacker's output must be), every page touched once.
uint8_t *faulted_in(uint64_t size) {
  auto *p = static_cast<uint8_t *>(aligned_alloc(0x200000, (size + 0x1FFFFF) & ~0x1FFFFFull));
  if (!p) fail("out of memory");
  for (uint64_t i = 0; i < size; i += 4096) p[i] = 0;
  return p;
}

struct decoder {
  size_t (*decode)(void *, void *, size_t, const void *, size_t);
  void *context;

  explicit decoder(void *module)
      : decode(reinterpret_cast<decltype(decode)>(symbol(module, "bench_decode"))),
        context(reinterpret_cast<void *(*)()>(symbol(module, "bench_decoder_new"))()) {
    if (!context) fail("no decompression context");
  }
};

// User and system time of one run of the zstd command.
double zstd_command(const std::string &frame) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char *argv[] = {"zstd", "-q", "-d", "-c", frame.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "zstd", &actions, nullptr, const_cast<char **>(argv), environ) != 0)
    fail("cannot start zstd");
  posix_spawn_file_actions_destroy(&actions);
  int status;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("zstd failed");
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) fail("usage: WORK ROUNDS");
  const std::string work = argv[1];
  const int rounds = atoi(argv[2]);
  unsigned long long image_size, memory_size, span;
  if (sscanf(read_file(work + "/layout").c_str(), "%llu %llu %llu", &image_size, &memory_size,
             &span) != 3)
    fail("bad layout file");
  const std::string payload = read_file(work + "/payload.bin");
  const auto *src = reinterpret_cast<const uint8_t *>(payload.data());

  void *system_module = load(work + "/decode-libzstd.so");
  decoder contenders[] = {decoder(system_module), decoder(load(work + "/decode-kovix.so")),
                          decoder(load(work + "/decode-portable.so")),
                          decoder(load(work + "/decode-gcc.so"))};
  constexpr int n_decoders = sizeof contenders / sizeof contenders[0];
  size_t frame = reinterpret_cast<size_t (*)(const void *, size_t)>(
      symbol(system_module, "bench_frame_size"))(src, payload.size());
  if (!frame) fail("no zstd frame in the payload");
  void *unpacker = load(work + "/unpacker.so");
  auto setup =
      reinterpret_cast<uint64_t (*)(const uint8_t *, uint64_t, uint64_t, uint64_t, uint64_t)>(
          symbol(unpacker, "bench_unpacker_setup"));
  auto unpack = reinterpret_cast<void (*)(uint64_t, uint64_t)>(symbol(unpacker, "bench_unpack"));
  auto stage =
      reinterpret_cast<void (*)(uint64_t, uint64_t)>(symbol(unpacker, "bench_load_and_relocate"));

  uint8_t *decoded = faulted_in(image_size), *pristine = faulted_in(image_size);
  uint8_t *output = faulted_in(setup(src, payload.size(), image_size, memory_size, span));
  const uint64_t out = reinterpret_cast<uint64_t>(output), link_base = 0x1000000;

  // One untimed run of each; the system library's output is the image kept aside.
  for (decoder &d : contenders)
    if (d.decode(d.context, decoded, image_size, src, frame) != image_size) fail("decode failed");
  memcpy(pristine, decoded, image_size);
  unpack(out, link_base + 0x200000);

  for (int r = 0; r < rounds; r++) {
    // The decoders take turns starting a round, so none always follows the
    // zstd command's process.
    double decode[n_decoders];
    for (int i = 0; i < n_decoders; i++) {
      decoder &d = contenders[(r + i) % n_decoders];
      double t0 = bench_now();
      size_t n = d.decode(d.context, decoded, image_size, src, frame);
      decode[(r + i) % n_decoders] = bench_now() - t0;
      if (n != image_size) fail("decode failed");
    }
    for (double t : decode) printf("%.6f ", t);
    const uint64_t virtual_offset = link_base + 0x200000ull * (1 + r % 8);
    double t0 = bench_now();
    unpack(out, virtual_offset);
    printf("%.6f ", bench_now() - t0);
    memcpy(output, pristine, image_size);
    t0 = bench_now();
    stage(out, virtual_offset);
    printf("%.6f ", bench_now() - t0);
    printf("%.6f\n", zstd_command(work + "/frame.zst"));
    fflush(stdout);
  }
  return 0;
}
