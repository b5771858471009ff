#include "host_kernels/Ops.h"

namespace kalvex {

namespace ops {
namespace {
void NONE(uint8_t*, const uint8_t*, const void*) {}
}  // namespace
}  // namespace ops

namespace {
void noFootprint(const void*, Footprint&) {}

#define ZQ_KERNEL_ENTRY(code, name) ops::name,
constexpr Kernel jump_table[50] = {ops::NONE, ZQ_HOST_OPS(ZQ_KERNEL_ENTRY)};
#undef ZQ_KERNEL_ENTRY
}  // namespace

#define ZQ_FOOTPRINT_ENTRY(code, name) footprint::name,
const FootprintFn footprint_table[50] = {noFootprint, ZQ_HOST_OPS(ZQ_FOOTPRINT_ENTRY)};
#undef ZQ_FOOTPRINT_ENTRY

void callOp(unsigned long op, uint8_t* arena, const uint8_t* constants, const void* params) {
  // Models with larger codes are refused at load; a direct caller must not
  // jump outside the table either.
  if (op >= 50) return;
  jump_table[op](arena, constants, params);
}

}  // namespace kalvex
