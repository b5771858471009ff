/*
 * Tests an operation's parameters against the sizes of the arena and the constants before it runs.
 * checkFootprint picks the footprint function for the operation code, and that function reports
 * its byte ranges to a Footprint, which checks each range and keeps the first problem as text.
 */
#include "host_kernels/Footprint.h"

#include <limits>

namespace kalvex {

namespace {
constexpr int64_t kOverflow = std::numeric_limits<int64_t>::max();
}

void Footprint::refuse(const char* reason) {
  // A later refusal is often a consequence of the first, such as a range built from a saturated
  // extent, so the first reason stays.
  if (problem_.empty()) problem_ = reason;
}

void Footprint::idleLoop(int64_t passes) {
  if (passes > 1) refuse("has a loop that moves through no operand");
}

int64_t Footprint::mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    refuse("has extents that overflow");
    // The saturated value lets the caller carry on without a check of its own, as the refusal is
    // already recorded.
    return kOverflow;
  }
  return r;
}

int64_t Footprint::add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    refuse("has extents that overflow");
    return kOverflow;
  }
  return r;
}

void Footprint::range(int64_t offset, int64_t bytes, uint64_t size, const char* what) {
  if (bytes <= 0) return;
  declared_ += static_cast<uint64_t>(bytes);
  // The offset is tested first so that size - offset cannot wrap: with size 100, offset 96 leaves
  // room for 4 bytes and offset 101 is refused before the subtraction.
  if (offset < 0 || static_cast<uint64_t>(offset) > size ||
      static_cast<uint64_t>(bytes) > size - static_cast<uint64_t>(offset))
    refuse(what);
}

void Footprint::readsArena(int64_t offset, int64_t bytes) {
  range(offset, bytes, arena_size_, "reads past the activation area");
}

void Footprint::writesArena(int64_t offset, int64_t bytes) {
  range(offset, bytes, arena_size_, "writes past the activation area");
}

void Footprint::readsConstants(int64_t offset, int64_t bytes) {
  range(offset, bytes, constants_size_, "reads past the constants");
}

std::string checkFootprint(unsigned long op, const void* params, uint64_t arena_size,
                           uint64_t constants_size) {
  if (op >= 50) return "has an unknown operation code";
  Footprint fp(arena_size, constants_size);
  footprint_table[op](params, fp);
  return fp.problem();
}

}  // namespace kalvex
