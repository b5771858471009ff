#pragma once
// Load-time check of the bytes a host operation reads and writes.
//
// Kernels trust their parameters. Before a model runs, the engine asks, for
// every host operation, which byte ranges of the activation arena and of the
// constants that operation touches, and refuses the model when one lies outside
// its area, or when the parameters would make a kernel loop for ever or divide
// by zero. What an operation reads is checked whatever it writes. Every loop a
// kernel runs must move through an operand whose range is checked, so its count
// is bounded by the areas: a loop whose passes touch nothing (an empty inner
// loop, a zero kernel size) or the same bytes every time is refused. Ranges are
// computed in 64 bits (and checked for overflow), so no product of 32-bit
// fields can wrap into the area.

#include <cstdint>
#include <string>

namespace kalvex {

class Footprint {
 public:
  Footprint(uint64_t arena_size, uint64_t constants_size)
      : arena_size_(arena_size), constants_size_(constants_size) {}

  // [offset, offset + bytes) of the arena is read / written; bytes <= 0 touches nothing.
  void readsArena(int64_t offset, int64_t bytes);
  void writesArena(int64_t offset, int64_t bytes);
  // [offset, offset + bytes) of the constants is read.
  void readsConstants(int64_t offset, int64_t bytes);
  // Parameters the kernel cannot run with ("would never end", "divides by zero", ...).
  void refuse(const char* reason);
  // A loop of `passes` passes that moves through no operand: one pass is
  // harmless, more are refused.
  void idleLoop(int64_t passes);

  // Checked 64-bit arithmetic for extents; an overflow refuses the operation
  // and returns a value that fails every later range test.
  int64_t mul(int64_t a, int64_t b);
  int64_t add(int64_t a, int64_t b);

  bool ok() const { return problem_.empty(); }
  // Bytes of all the ranges declared so far. Every loop moving through a
  // checked operand, a kernel's work is at most about the square of this.
  uint64_t declared() const { return declared_; }
  // The first problem found, e.g. "writes past the activation area"; empty when ok.
  const std::string& problem() const { return problem_; }

 private:
  void range(int64_t offset, int64_t bytes, uint64_t size, const char* what);

  uint64_t arena_size_;
  uint64_t constants_size_;
  std::string problem_;
  uint64_t declared_ = 0;
};

// Fills in the footprint of one operation; params points to its parameter struct.
using FootprintFn = void (*)(const void* params, Footprint& fp);

// One entry per op code (0 to 49), indexed like the operation table.
extern const FootprintFn footprint_table[50];

// Checks one operation; returns the problem text, empty when it fits its areas.
std::string checkFootprint(unsigned long op, const void* params, uint64_t arena_size,
                           uint64_t constants_size);

}  // namespace kalvex
