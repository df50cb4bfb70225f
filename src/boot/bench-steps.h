// Time stamps of the boot steps, for the bench build of the stub alone
// (compiled with VELMORN_BENCH_STEPS): each call notes the processor's time
// stamp counter after a step and how much of it went to firmware calls, and
// the report, just before the kernel starts, prints every step's share. In
// the product build the calls are empty.
#pragma once

#ifdef VELMORN_BENCH_STEPS
// Notes the ticks since the previous call under name (a literal).
void bench_step(const char *name);
// Prints "velmorn-bench: step NAME TICKS FIRMWARE_TICKS FIRMWARE_CALLS" per
// step and the total on ConOut, after one "velmorn-bench: tsc-check" line;
// printing is not counted by later steps.
void bench_steps_report(void);
#else
static inline void bench_step(const char *) {}
static inline void bench_steps_report(void) {}
#endif
