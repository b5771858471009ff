#pragma once
// Words of, and byte copies into, out of and between, memory that another
// thread reads or writes at the same time (a card's BARs and DDR, DMA
// blocks): every access atomic, so ThreadSanitizer sees them. Copies make one
// relaxed access per aligned word of each shared side; the protocol's own
// acquire and release words order them.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zqtest {

// One aligned word of shared memory (a register, a ring field), in the order given.
template <typename T>
T sharedGet(const uint8_t* p, int order = __ATOMIC_RELAXED) {
  return __atomic_load_n(reinterpret_cast<const T*>(p), order);
}
template <typename T>
void sharedPut(uint8_t* p, T value, int order = __ATOMIC_RELAXED) {
  __atomic_store_n(reinterpret_cast<T*>(p), value, order);
}

namespace shared_detail {
inline bool aligned8(const void* p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; }
inline uint8_t load8(const uint8_t* p) { return sharedGet<uint8_t>(p); }
inline void store8(uint8_t* p, uint8_t v) { sharedPut(p, v); }
inline uint64_t load64(const uint8_t* p) { return sharedGet<uint64_t>(p); }
inline void store64(uint8_t* p, uint64_t v) { sharedPut(p, v); }
}  // namespace shared_detail

// From private memory into shared memory.
inline void sharedStore(uint8_t* shared, const uint8_t* src, size_t len) {
  using namespace shared_detail;
  for (; len > 0 && !aligned8(shared); --len) store8(shared++, *src++);
  for (; len >= 8; len -= 8, shared += 8, src += 8) {
    uint64_t v;
    memcpy(&v, src, 8);
    store64(shared, v);
  }
  for (; len > 0; --len) store8(shared++, *src++);
}

// From shared memory into private memory.
inline void sharedLoad(uint8_t* dst, const uint8_t* shared, size_t len) {
  using namespace shared_detail;
  for (; len > 0 && !aligned8(shared); --len) *dst++ = load8(shared++);
  for (; len >= 8; len -= 8, shared += 8, dst += 8) {
    const uint64_t v = load64(shared);
    memcpy(dst, &v, 8);
  }
  for (; len > 0; --len) *dst++ = load8(shared++);
}

// Between two shared ranges, which may overlap (as memmove).
inline void sharedMove(uint8_t* dst, const uint8_t* src, size_t len) {
  using namespace shared_detail;
  if (dst == src || len == 0) return;
  const bool words = (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) % 8 == 0;
  if (dst < src || dst >= src + len) {
    if (words) {
      for (; len > 0 && !aligned8(dst); --len) store8(dst++, load8(src++));
      for (; len >= 8; len -= 8, dst += 8, src += 8) store64(dst, load64(src));
    }
    for (; len > 0; --len) store8(dst++, load8(src++));
    return;
  }
  // Backwards: the destination starts inside the source.
  dst += len;
  src += len;
  if (words) {
    for (; len > 0 && !aligned8(dst); --len) store8(--dst, load8(--src));
    for (; len >= 8; len -= 8) {
      dst -= 8;
      src -= 8;
      store64(dst, load64(src));
    }
  }
  for (; len > 0; --len) store8(--dst, load8(--src));
}

}  // namespace zqtest
