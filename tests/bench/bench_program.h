// What the unpacker bench's programs share: the clock its contenders are
// timed by, a stop with a message, and the symbol mark of what a contender
// module offers the driver.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

// Contender modules are built with hidden visibility (the image's flags);
// these few entry points are what the driver finds with dlsym.
#define BENCH_EXPORT extern "C" __attribute__((visibility("default")))

// The processor time of the calling thread: on a shared machine a wall clock
// also counts the time other programs held the CPU this one is pinned to.
inline double bench_now() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

[[noreturn]] inline void bench_fail(const char *who, const char *message) {
  fprintf(stderr, "%s: %s\n", who, message);
  exit(1);
}
