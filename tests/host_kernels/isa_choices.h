#pragma once
// Runs a test body once for every vector path the CPU runs for a family of
// kernels, forcing that choice, so that one run compares each path with the
// scalar references. The automatic choice is back afterwards.

#include <gtest/gtest.h>

#include "host_kernels/CpuFeatures.h"

namespace isatest {

template <class Body>
void forEachVectorPath(kalvex::cpu::Family family, Body&& body) {
  for (kalvex::cpu::Isa isa : kalvex::cpu::choices(family)) {
    if (isa == kalvex::cpu::Isa::Scalar) continue;
    ASSERT_TRUE(kalvex::cpu::force(family, isa));
    SCOPED_TRACE(kalvex::cpu::isaName(isa));
    body();
  }
  kalvex::cpu::clearForced();
}

}  // namespace isatest
