/*
 * Checks which scope starts, scope ends and messages reach the trace file as the group's level
 * changes, and how their lines look. Each case sets the level and traces inside a forked child,
 * whose exit writes the file out. The parent then reads the record lines, drops the time columns,
 * masks the durations and compares what is left whole and in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestEnv.h"
#include "Utilities/Trace.h"
#include "trace_test_support.h"

ZQ_TRACE_GROUP_LOCAL(TracerTestGroup);

namespace {

std::vector<std::string> recordedLines(const std::string& home) {
  std::vector<std::string> rests;
  // Only the part from the thread tag on is kept; the times before it differ from run to run.
  for (const tracetest::Line& line : tracetest::recordLines(zqtest::readFile(tracetest::traceFile(home))))
    rests.push_back(tracetest::maskDuration(line.rest));
  return rests;
}

TEST(Tracer, ScopesAreRecordedAtOrBelowTheGroupLevel) {
  const std::string home = zqtest::workDir() + "/home";
  ASSERT_EQ(tracetest::runChild(home, [] {
              auto* facility = ZQTrace::getTracingFacility();
              __zq_trace_TracerTestGroup = 2;
              {
                ZQ_TRACE_SCOPE(TracerTestGroup, 2, "shown");
                ZQ_TRACE_MSG(TracerTestGroup, 1, "inner", "n=%d", 5);
                ZQ_TRACE_MSG(TracerTestGroup, 3, "too detailed", "n=%d", 6);
              }
              { ZQ_TRACE_SCOPE(TracerTestGroup, 3, "hidden"); }
              {
                // The constructor form with a text: the format and its arguments follow the level,
                // and the end line repeats the name without the text.
                ZQTrace::Tracer scope(facility, &__zq_trace_TracerTestGroup, "withText", 1,
                                      "%s %d%%", "fifty", 50);
              }
              return 0;
            }),
            0);
  const std::vector<std::string> expected = {
      "AA [2] / shown",
      "AA [1]  - inner: n=5",
      "AA [2] \\ shown  <-- D usec",
      "AA [1] / withText: fifty 50%",
      "AA [1] \\ withText  <-- D usec",
  };
  EXPECT_EQ(recordedLines(home), expected);
}

TEST(Tracer, EndIsTestedAgainstTheLevelAtTheEnd) {
  const std::string home = zqtest::workDir() + "/home";
  ASSERT_EQ(tracetest::runChild(home, [] {
              auto* facility = ZQTrace::getTracingFacility();
              __zq_trace_TracerTestGroup = 1;
              {
                ZQTrace::Tracer scope(facility, &__zq_trace_TracerTestGroup, "raisedInside", 3,
                                      nullptr);
                // The start was skipped at level 1, the end passes at level 3, so the end stands
                // unmatched as "?\" with no duration.
                __zq_trace_TracerTestGroup = 3;
              }
              {
                ZQTrace::Tracer scope(facility, &__zq_trace_TracerTestGroup, "loweredInside", 2,
                                      nullptr);
                // The reverse case: the start is on record, but the end at level 2 is above 1 and
                // leaves no line.
                __zq_trace_TracerTestGroup = 1;
              }
              // Level 0 is recorded even with the group at 0.
              __zq_trace_TracerTestGroup = 0;
              { ZQ_TRACE_SCOPE(TracerTestGroup, 0, "always"); }
              return 0;
            }),
            0);
  const std::vector<std::string> expected = {
      "AA [3] ?\\ raisedInside",
      "AA [2] / loweredInside",
      "AA [0]  / always",
      "AA [0]  \\ always  <-- D usec",
  };
  EXPECT_EQ(recordedLines(home), expected);
}

}  // namespace
