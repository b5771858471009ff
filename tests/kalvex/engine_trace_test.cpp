// The engine's load traces, written by a child process whose exit writes out
// the trace file (as in a host process).

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "TestEnv.h"
#include "kalvex/KalvexCore.h"
#include "model_writer/ModelWriter.h"
#include "trace_test_support.h"

// Loads a small model in a child process at trace levels 0, 1 and 3, then checks the constructor
// lines in the trace file the child leaves behind. The child also writes the address of its first
// input to an area file, because the parent cannot see that memory and needs the address to check
// the traced range. Each level has its own home and area file, so one run cannot read another's
// output.
ZQ_TRACE_GROUP(KalvexCore);

namespace {

constexpr const char* kPrefix = "- KalvexCore::constructor: ";

std::vector<std::string> constructorTraces(const std::string& file) {
  std::vector<std::string> found;
  for (const auto& line : tracetest::recordLines(file)) {
    const size_t at = line.rest.find(kPrefix);
    if (at != std::string::npos) found.push_back(line.rest.substr(at + std::strlen(kPrefix)));
  }
  return found;
}

TEST(EngineTrace, LoadTracesAtBasicLevel) {
  for (unsigned level : {0u, 1u, 3u}) {
    const std::string home = zqtest::workDir() + "/home" + std::to_string(level);
    const std::string area = zqtest::workDir() + "/area" + std::to_string(level);
    const int code = tracetest::runChild(home, [&] {
      // Has to be set before the engine is built, since the constructor writes the lines under
      // test.
      __zq_trace_KalvexCore = level;
      m4rw::ModelWriter w;
      w.activationSize(256).input(m4rw::Tensor().at(0).ofType(2).dims({{0}}));
      ZQ::KalvexCore core(w.finish(), nullptr);
      char text[32];
      std::snprintf(text, sizeof text, "%" PRIxPTR, reinterpret_cast<uintptr_t>(core.inputs()[0].data));
      zqtest::writeFile(area, text);
      return 0;
    });
    ASSERT_EQ(code, 0);
    const auto traces = constructorTraces(zqtest::readFile(tracetest::traceFile(home)));
    if (level == 0) {
      EXPECT_TRUE(traces.empty());
      continue;
    }
    ASSERT_EQ(traces.size(), 2u) << level;
    EXPECT_EQ(traces[0], "Model needs 256 bytes of activation space");
    unsigned long long first = 0, last = 0;
    ASSERT_EQ(std::sscanf(traces[1].c_str(), "Allocated addresses %llx through %llx", &first, &last), 2)
        << traces[1];
    // The input sits at offset 0, so its address is where the activation space starts.
    EXPECT_EQ(first, std::stoull(zqtest::readFile(area), nullptr, 16));
    // Through the raw block's address + 4095 + size; the raw block starts at most 4095 below.
    EXPECT_GE(last, first + 256);
    EXPECT_LE(last, first + 256 + 4095);
  }
}

}  // namespace
