// The allocator's trace records: entry and exit of each operation from level 2
// of its group, none below.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LCL/MemoryAllocator.h"
#include "LCL/TraceGroups.h"
#include "TestEnv.h"
#include "trace_test_support.h"

namespace {

// Keeps only the rest of each parsed line and masks its duration, which differs from run to run,
// so the result can be compared with fixed text.
std::vector<std::string> recordedLines(const std::string& home) {
  std::vector<std::string> rests;
  for (const tracetest::Line& line :
       tracetest::recordLines(zqtest::readFile(tracetest::traceFile(home))))
    rests.push_back(tracetest::maskDuration(line.rest));
  return rests;
}

TEST(MemoryAllocatorTrace, EachOperationFromLevelTwo) {
  for (unsigned level : {1u, 2u}) {
    SCOPED_TRACE(level);
    // Each level gets its own folder, so records of the first round cannot be read in the second.
    const std::string home = zqtest::workDir() + "/home" + std::to_string(level);
    ASSERT_EQ(tracetest::runChild(home, [level] {
                // The level is set before the allocator is built, so every call in the lambda runs
                // under it.
                __zq_trace_LCL_Allocator = level;
                LCL::MemoryAllocator a(LCL::DeviceMemoryType::DDR, 0x100, {}, 16, 0);
                const LCL::MemoryRegionPtr r = a.alloc(0x40, false);
                a.shrink(r, 0x20);
                a.free(r);
                a.freeAll();
                return 0;
              }),
              0);
    std::vector<std::string> expected;
    // At level 1 the list stays empty, so a single recorded line fails the test. At level 2 the
    // realloc pair sits one space deeper between alloc's entry and exit, because alloc does its
    // work through realloc; changing that delegation changes this list. Construction and
    // destruction leave no record.
    if (level == 2)
      expected = {
          "AA [2] / LCL_Allocator::MemoryAllocator::alloc",
          "AA [2]  / LCL_Allocator::MemoryAllocator::realloc",
          "AA [2]  \\ LCL_Allocator::MemoryAllocator::realloc  <-- D usec",
          "AA [2] \\ LCL_Allocator::MemoryAllocator::alloc  <-- D usec",
          "AA [2] / LCL_Allocator::MemoryAllocator::shrink",
          "AA [2] \\ LCL_Allocator::MemoryAllocator::shrink  <-- D usec",
          "AA [2] / LCL_Allocator::MemoryAllocator::free",
          "AA [2] \\ LCL_Allocator::MemoryAllocator::free  <-- D usec",
          "AA [2] / LCL_Allocator::MemoryAllocator::freeAll",
          "AA [2] \\ LCL_Allocator::MemoryAllocator::freeAll  <-- D usec",
      };
    EXPECT_EQ(recordedLines(home), expected);
  }
}

}  // namespace
