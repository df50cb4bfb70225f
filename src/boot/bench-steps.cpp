// The bench build's step clock: the time stamp counter, raw. Under QEMU's
// -icount it counts the guest's instructions (shifted left by the icount
// shift); the "tsc-check" line lets the reader confirm that on a loop of a
// known length. Besides the step's ticks, each step says how many of them
// went to firmware calls: the bench build is compiled with
// -mretpoline-external-thunk, so every indirect call and jump of the stub
// goes through __x86_indirect_thunk_r11 below, which lets calls into the
// stub's own image pass and times each call that leaves it (a boot or
// runtime service, a protocol member: everything the firmware serves). A
// call made from inside another firmware call (the firmware calling back
// into the stub, which calls the firmware again) counts with the outer one.
// The product build compiles this file to nothing.
#include "src/boot/bench-steps.h"

#ifdef VELMORN_BENCH_STEPS

#include "src/boot/efi-string.h"
#include "src/boot/util.h"

namespace {

constexpr size_t MAX_STEPS = 64;
// The loop of the "tsc-check" line: two instructions an iteration.
constexpr uint64_t CHECK_ITERATIONS = 100000;

struct Step {
  const char *name;
  uint64_t tsc, firmware_ticks, firmware_calls;
};

Step steps[MAX_STEPS];
size_t n_steps;

uint64_t read_tsc(void) {
  uint32_t lo, hi;
  __asm__ volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi));
  return (uint64_t)hi << 32 | lo;
}

}  // namespace

// The thunk's state, named in its assembly below. Each open firmware call
// has a frame: the caller's return address, the time stamp at the call, and
// room to keep RAX and RDX across the RDTSC.
struct BenchCallFrame {
  uint64_t return_address, tsc, rax, rdx;
};
constexpr size_t BENCH_MAX_DEPTH = 16;
extern "C" {
__attribute__((used)) BenchCallFrame bench_call_frames[BENCH_MAX_DEPTH];
__attribute__((used)) BenchCallFrame *bench_call_top = bench_call_frames;
__attribute__((used)) BenchCallFrame *const bench_call_end = bench_call_frames + BENCH_MAX_DEPTH;
__attribute__((used)) uint64_t bench_firmware_ticks, bench_firmware_calls;
extern char __ImageBase[], __ImageEnd[];
}
static_assert(sizeof(BenchCallFrame) == 32, "the thunk's frame layout");

// R11 holds the target. Between the call and the target only R10, R11 and
// the flags may change (every other register may carry an argument, RAX the
// vector-register count of a variadic call). A firmware call returns to
// bench_firmware_return with the caller's stack as the call left it; RAX
// holds its status, and RCX, RDX and R8-R11 are the callee's to clobber in
// the firmware's calling convention.
__asm__(R"(
	.text
	.globl	__x86_indirect_thunk_r11
	.hidden	__x86_indirect_thunk_r11
__x86_indirect_thunk_r11:
	leaq	__ImageBase(%rip), %r10
	cmpq	%r10, %r11
	jb	1f
	leaq	__ImageEnd(%rip), %r10
	cmpq	%r10, %r11
	jae	1f
	jmp	*%r11
1:	movq	bench_call_top(%rip), %r10
	cmpq	bench_call_end(%rip), %r10
	jae	2f
	movq	%rax, 16(%r10)
	movq	%rdx, 24(%r10)
	movq	(%rsp), %rax
	movq	%rax, 0(%r10)
	leaq	bench_firmware_return(%rip), %rax
	movq	%rax, (%rsp)
	addq	$32, %r10
	movq	%r10, bench_call_top(%rip)
	rdtsc
	shlq	$32, %rdx
	orq	%rdx, %rax
	movq	%rax, -24(%r10)
	movq	-16(%r10), %rax
	movq	-8(%r10), %rdx
2:	jmp	*%r11

bench_firmware_return:
	movq	%rax, %r8
	rdtsc
	shlq	$32, %rdx
	orq	%rdx, %rax
	movq	bench_call_top(%rip), %r10
	subq	$32, %r10
	movq	%r10, bench_call_top(%rip)
	subq	8(%r10), %rax
	leaq	bench_call_frames(%rip), %rcx
	cmpq	%rcx, %r10
	jne	3f
	addq	%rax, bench_firmware_ticks(%rip)
	incq	bench_firmware_calls(%rip)
3:	movq	%r8, %rax
	jmp	*(%r10)
)");

namespace {

// Ticks of a loop of 2 * CHECK_ITERATIONS + 3 instructions between two
// time stamps, with interrupts off so that no handler runs inside.
uint64_t tsc_check(void) {
  uint64_t ticks, n = CHECK_ITERATIONS;
  __asm__ volatile(
      "pushfq\n\t"
      "cli\n\t"
      "rdtsc\n\t"
      "shlq $32, %%rdx\n\t"
      "orq %%rdx, %%rax\n\t"
      "movq %%rax, %%r8\n\t"
      "1: decq %%rcx\n\t"
      "jnz 1b\n\t"
      "rdtsc\n\t"
      "popfq\n\t"
      "shlq $32, %%rdx\n\t"
      "orq %%rdx, %%rax\n\t"
      "subq %%r8, %%rax"
      : "=a"(ticks), "+c"(n)
      :
      : "rdx", "r8", "cc", "memory");
  return ticks;
}

void print_line(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  CHAR16 *line = xvasprintf16(format, ap);
  va_end(ap);
  ST->ConOut->OutputString(ST->ConOut, line);
  pool_free(line);
}

}  // namespace

void bench_step(const char *name) {
  if (n_steps < MAX_STEPS)
    steps[n_steps++] = Step{name, read_tsc(), bench_firmware_ticks, bench_firmware_calls};
}

void bench_steps_report(void) {
  if (n_steps == 0) return;
  print_line("velmorn-bench: tsc-check %llu %llu\r\n",
             (unsigned long long)(2 * CHECK_ITERATIONS + 3), (unsigned long long)tsc_check());
  for (size_t i = 1; i < n_steps; i++)
    print_line("velmorn-bench: step %s %llu %llu %llu\r\n", steps[i].name,
               (unsigned long long)(steps[i].tsc - steps[i - 1].tsc),
               (unsigned long long)(steps[i].firmware_ticks - steps[i - 1].firmware_ticks),
               (unsigned long long)(steps[i].firmware_calls - steps[i - 1].firmware_calls));
  const Step &first = steps[0], &last = steps[n_steps - 1];
  print_line("velmorn-bench: step total %llu %llu %llu\r\n",
             (unsigned long long)(last.tsc - first.tsc),
             (unsigned long long)(last.firmware_ticks - first.firmware_ticks),
             (unsigned long long)(last.firmware_calls - first.firmware_calls));
}

#endif
