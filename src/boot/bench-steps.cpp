// The bench build's step clock: the time stamp counter, which QEMU's TCG
// serves from the host's and so advances with host time, calibrated against
// the firmware's Stall once, when the steps are printed. The product build
// compiles this file to nothing.
#include "src/boot/bench-steps.h"

#ifdef VELMORN_BENCH_STEPS

#include "src/boot/efi-string.h"
#include "src/boot/util.h"

namespace {

constexpr size_t MAX_STEPS = 64;
constexpr UINTN CALIBRATION_US = 20000;

struct Step {
  const char *name;
  uint64_t tsc;
};

Step steps[MAX_STEPS];
size_t n_steps;

uint64_t read_tsc(void) {
  uint32_t lo, hi;
  __asm__ volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi));
  return (uint64_t)hi << 32 | lo;
}

void print_line(const char *name, uint64_t ticks, uint64_t ticks_per_calibration) {
  uint64_t us = ticks_per_calibration ? ticks * CALIBRATION_US / ticks_per_calibration : 0;
  CHAR16 *line = xasprintf16("velmorn-bench: step %s %llu\r\n", name, (unsigned long long)us);
  ST->ConOut->OutputString(ST->ConOut, line);
  pool_free(line);
}

}  // namespace

void bench_step(const char *name) {
  if (n_steps < MAX_STEPS) steps[n_steps++] = Step{name, read_tsc()};
}

void bench_steps_report(void) {
  if (n_steps == 0) return;
  uint64_t c0 = read_tsc();
  BS->Stall(CALIBRATION_US);
  uint64_t calibration = read_tsc() - c0;

  for (size_t i = 1; i < n_steps; i++)
    print_line(steps[i].name, steps[i].tsc - steps[i - 1].tsc, calibration);
  print_line("total", steps[n_steps - 1].tsc - steps[0].tsc, calibration);
}

#endif
