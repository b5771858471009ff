// The accelerator control library's ten trace groups are registered once each,
// in their order, with the level variables the header declares.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LCL/TraceGroups.h"

namespace {

TEST(LclTraceGroups, RegisteredInOrder) {
  // Pairs compare the variables' addresses, not the levels they hold, so a group tied to another
  // variable fails even when both levels are equal.
  const std::vector<std::pair<std::string, unsigned*>> expected = {
      {"TaviDMA", &__zq_trace_TaviDMA},
      {"TaviRPC", &__zq_trace_TaviRPC},
      {"TaviRPC_Utilization", &__zq_trace_TaviRPC_Utilization},
      {"LCL_ModelCache", &__zq_trace_LCL_ModelCache},
      {"LCL_ModelCacheVerification", &__zq_trace_LCL_ModelCacheVerification},
      {"TaviDevicePcie", &__zq_trace_TaviDevicePcie},
      {"TaviRuntimeStatus", &__zq_trace_TaviRuntimeStatus},
      {"Tavi1p1FwImage", &__zq_trace_Tavi1p1FwImage},
      {"Tavi1p1FwLoader", &__zq_trace_Tavi1p1FwLoader},
      {"LCL_Allocator", &__zq_trace_LCL_Allocator},
  };
  const ZQTrace::TraceGroupsRegistry* registry = ZQTrace::getTraceGroupsRegistry();
  std::vector<std::pair<std::string, unsigned*>> found;
  // The registry drives the outer loop, so found takes its order rather than that of expected;
  // groups with other names are skipped and may sit in between.
  for (uint64_t i = 0; i < registry->groupCount; ++i)
    for (const auto& [name, level] : expected)
      if (name == registry->groups[i].name) found.emplace_back(name, registry->groups[i].level);
  // A missing group leaves found shorter, and one registered twice makes it longer.
  EXPECT_EQ(found, expected);
}

}  // namespace
