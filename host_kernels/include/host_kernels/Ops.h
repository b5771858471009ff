#pragma once
// The operation table: 50 kernels indexed by op code, reached through callOp.

#include <cstdint>

#include "host_kernels/Footprint.h"
#include "host_kernels/OpList.h"

#define ZQ_EXPORT __attribute__((visibility("default")))

namespace kalvex {

using Kernel = void (*)(uint8_t* arena, const uint8_t* constants, const void* params);

// Calls the kernel of `op`; op must be below 50 (larger codes are refused at load).
ZQ_EXPORT void callOp(unsigned long op, uint8_t* arena, const uint8_t* constants,
                      const void* params);

namespace ops {
#define ZQ_DECLARE_KERNEL(code, name) \
  ZQ_EXPORT void name(uint8_t* arena, const uint8_t* constants, const void* params);
ZQ_HOST_OPS(ZQ_DECLARE_KERNEL)
#undef ZQ_DECLARE_KERNEL
}  // namespace ops

// The footprint of each operation, for the load-time check (Footprint.h).
namespace footprint {
#define ZQ_DECLARE_FOOTPRINT(code, name) void name(const void* params, Footprint& fp);
ZQ_HOST_OPS(ZQ_DECLARE_FOOTPRINT)
#undef ZQ_DECLARE_FOOTPRINT
}  // namespace footprint

}  // namespace kalvex
