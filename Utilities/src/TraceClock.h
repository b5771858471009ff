#pragma once
// The time stamps of trace records. Reading the system clock costs more than
// the rest of a record, so records take the CPU's constant-rate counter where
// there is one (x86-64 with an invariant TSC, the AArch64 virtual counter): a
// few cycles. The worker turns counter values into nanoseconds of the system
// clock by the line through two anchors, each a counter value and the system
// clock read together: at the facility's start, then at each pass, so that
// consecutive lines meet at their common anchor.

#include <chrono>
#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace ZQTrace::clock {

// Nanoseconds since the epoch of the system clock.
inline int64_t systemNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether the counter runs at a constant rate, the same on every core.
inline bool counterUsable() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(0x80000007, &a, &b, &c, &d) && (d & (1u << 8)) != 0;
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

inline int64_t counter() {
#if defined(__x86_64__)
  return static_cast<int64_t>(__rdtsc());
#elif defined(__aarch64__)
  uint64_t v;
  asm volatile("mrs %0, cntvct_el0" : "=r"(v));
  return static_cast<int64_t>(v);
#else
  return 0;
#endif
}

struct Anchor {
  int64_t stamp;  // counter value
  int64_t ns;     // system clock at the same moment
};

inline Anchor anchorNow() { return {counter(), systemNs()}; }

// The system-clock time of a counter value, on the line through two anchors
// (beyond them, extended).
inline int64_t toNs(int64_t stamp, const Anchor& start, const Anchor& now) {
  const int64_t ticks = now.stamp - start.stamp;
  if (ticks <= 0) return start.ns;
  const __int128 scaled = static_cast<__int128>(stamp - start.stamp) * (now.ns - start.ns);
  return start.ns + static_cast<int64_t>(scaled / ticks);
}

}  // namespace ZQTrace::clock
