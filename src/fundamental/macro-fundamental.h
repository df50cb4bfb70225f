// Assertion and overflow-checked arithmetic helpers shared by the boot stub
// and the freestanding routines beside it. An assertion never compiles out:
// the stub's invariants (allocation, size arithmetic, arguments) halt the boot
// through efi_assert, which names the failed expression as text.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Reports a failed check and waits for ever; defined in src/boot/log.cpp.
[[noreturn]] void efi_assert(const char *expr, const char *file, unsigned line,
                             const char *function);

#define ASSERT(expr)                                   \
  do {                                                 \
    if (!(expr)) [[unlikely]]                          \
      efi_assert(#expr, __FILE__, __LINE__, __func__); \
  } while (false)

#define assert_not_reached() efi_assert("Code should not be reached", __FILE__, __LINE__, __func__)

// *a *= b, false (and *a unchanged) when the product does not fit.
template <typename T, typename U>
constexpr bool mul_assign_safe(T *a, U b) {
  T r;
  if (__builtin_mul_overflow(*a, b, &r)) return false;
  *a = r;
  return true;
}

// *a += b, false (and *a unchanged) when the sum does not fit.
template <typename T, typename U>
constexpr bool inc_safe(T *a, U b) {
  T r;
  if (__builtin_add_overflow(*a, b, &r)) return false;
  *a = r;
  return true;
}

// Kept as macros so an assertion on them carries the call's own text.
#define MUL_ASSIGN_SAFE(a, b) mul_assign_safe((a), (b))
#define INC_SAFE(a, b) inc_safe((a), (b))

template <typename T, typename... Ts>
constexpr bool in_set(T x, Ts... set) {
  return ((x == static_cast<T>(set)) || ...);
}
#define IN_SET(x, ...) in_set((x), __VA_ARGS__)

#define ELEMENTSOF(a) (sizeof(a) / sizeof((a)[0]))

template <typename T>
constexpr T max_of(T a, T b) {
  return a > b ? a : b;
}
template <typename T>
constexpr T min_of(T a, T b) {
  return a < b ? a : b;
}
