#pragma once
// Shared by the benchmark programs: every benchmark runs in repetitions that
// are interleaved at random with those of the others, so that the kernel and
// its reference see the same machine; the figures kept are the medians. The
// peak loops measure, in the same run, what the core's multiply-add units can
// do at most.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zqbench {

// Benchmark's own initialisation, with repetitions (interleaved, aggregates
// only) and a minimum time per repetition unless the command line sets them.
void initialize(int* argc, char** argv, int repetitions = 9, double min_time = 0.1);

// Keeps the median of each benchmark: its real time per iteration in
// nanoseconds and its counters.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  // 0 when the benchmark did not run.
  double nanoseconds(const std::string& name) const;
  double counter(const std::string& name, const std::string& counter) const;

 private:
  struct Figures {
    double ns = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Figures> medians_;
};

// Registers "peak/FMA" (counter "FLOP/s": single-precision multiply-adds, two
// operations each, of the widest vectors the core has) and, where the core
// has AVX-512 VNNI, "peak/VNNI" (counter "op/s": 8-bit multiplies and adds).
void registerPeakLoops();

// a / b, or 0 when either is missing.
inline double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; }

}  // namespace zqbench
