/*
 * Fills in command line defaults, keeps median figures while benchmarks report, and supplies
 * assembly loops that keep the vector units busy. A program calls initialize first, then registers
 * the peak loops if it wants them, then runs the benchmarks with a MedianReporter. The library
 * calls ReportRuns as results come in, which fills a map keyed by run name. The two lookups read
 * that map, so they give figures only after the run. Peak loops are registered by what the CPU
 * reports, since their instructions fault on a core without them.
 */
#include "BenchSupport.h"

#include <cstring>

namespace zqbench {

void initialize(int* argc, char** argv, int repetitions, double min_time) {
  static std::vector<std::string> defaults;
  static std::vector<char*> args;
  // Matches by prefix, so "--benchmark_min_time=0.5" counts as given. The search starts at 1 to
  // pass over the program name.
  auto given = [&](const char* flag) {
    for (int i = 1; i < *argc; ++i)
      if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
    return false;
  };
  args.assign(argv, argv + *argc);
  if (!given("--benchmark_repetitions"))
    defaults.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
  if (!given("--benchmark_enable_random_interleaving"))
    defaults.push_back("--benchmark_enable_random_interleaving=true");
  if (!given("--benchmark_report_aggregates_only"))
    defaults.push_back("--benchmark_report_aggregates_only=true");
  if (!given("--benchmark_min_time"))
    defaults.push_back("--benchmark_min_time=" + std::to_string(min_time));
  // Pointers are taken only once defaults is complete: a later push_back could move the strings
  // and leave these dangling. Both vectors are static, so the pointers stay valid after the
  // return.
  for (auto& d : defaults) args.push_back(d.data());
  args.push_back(nullptr);
  // The closing null that argv arrays carry is not counted. A bare program name gives 1 + 4
  // defaults + null = 6 entries and a count of 5.
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  *argc = count;
}

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& r : runs) {
    const bool single = r.run_type == Run::RT_Iteration;
    // Failed runs and the other aggregates, such as mean and stddev, leave no entry in the map.
    if (r.error_occurred || (!single && r.aggregate_name != "median")) continue;
    // run_name carries arguments but no "_median" suffix, so callers look up "BM_Memcpy/4096". A
    // new entry starts with ns at 0, which the next test reads as not yet filled.
    Figures& f = medians_[r.run_name.str()];
    // Without repetitions the single run stands; with them the median does.
    if (single && f.ns != 0) continue;
    // The adjusted time is per iteration in the benchmark's own unit. Dividing by units per second
    // gives seconds: 2.5 us / 1e6 * 1e9 = 2500 ns.
    f.ns = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
    for (const auto& [key, c] : r.counters) f.counters[key] = c.value;
  }
  // The base class gets every run, including those skipped above, so the console table stays
  // complete.
  ConsoleReporter::ReportRuns(runs);
}

double MedianReporter::nanoseconds(const std::string& name) const {
  auto it = medians_.find(name);
  return it == medians_.end() ? 0.0 : it->second.ns;
}

// An unknown benchmark and an unknown counter both give 0, which ratio() turns into a ratio of 0.
double MedianReporter::counter(const std::string& name, const std::string& counter) const {
  auto it = medians_.find(name);
  if (it == medians_.end()) return 0.0;
  auto c = it->second.counters.find(counter);
  return c == it->second.counters.end() ? 0.0 : c->second;
}

#if defined(__x86_64__)
namespace {

// Independent chains, more than the latency times the issue width, so that
// only the units' throughput bounds the loop.
#define ZQ_CHAINS16(OP, REG)                                                               \
  OP " %%" REG "30, %%" REG "31, %%" REG "0\n\t" OP " %%" REG "30, %%" REG "31, %%" REG    \
     "1\n\t" OP " %%" REG "30, %%" REG "31, %%" REG "2\n\t" OP " %%" REG "30, %%" REG      \
     "31, %%" REG "3\n\t" OP " %%" REG "30, %%" REG "31, %%" REG "4\n\t" OP " %%" REG      \
     "30, %%" REG "31, %%" REG "5\n\t" OP " %%" REG "30, %%" REG "31, %%" REG "6\n\t" OP   \
     " %%" REG "30, %%" REG "31, %%" REG "7\n\t" OP " %%" REG "30, %%" REG "31, %%" REG    \
     "8\n\t" OP " %%" REG "30, %%" REG "31, %%" REG "9\n\t" OP " %%" REG "30, %%" REG      \
     "31, %%" REG "10\n\t" OP " %%" REG "30, %%" REG "31, %%" REG "11\n\t" OP " %%" REG    \
     "30, %%" REG "31, %%" REG "12\n\t" OP " %%" REG "30, %%" REG "31, %%" REG "13\n\t" OP \
     " %%" REG "30, %%" REG "31, %%" REG "14\n\t" OP " %%" REG "30, %%" REG "31, %%" REG   \
     "15\n\t"

// n passes of 16 chains of OP over zmm registers, in a function of its own
// built for TARGET.
#define ZQ_PEAK_LOOP_512(NAME, TARGET, OP)                                                  \
  __attribute__((target(TARGET))) void NAME(long n) {                                       \
    asm volatile("vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t" \
                 "1:\n\t" ZQ_CHAINS16(OP, "zmm") "dec %0\n\tjnz 1b"                        \
                 : "+r"(n)                                                                  \
                 :                                                                          \
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",   \
                   "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm30",   \
                   "xmm31", "cc");                                                          \
  }

// The zeroed sources 30 and 31 are shared, and each of registers 0 to 15 depends only on its own
// previous value. n must be at least 1, because the loop decrements before it tests and 0 would
// wrap around.
ZQ_PEAK_LOOP_512(fma512, "avx512f", "vfmadd231ps")
ZQ_PEAK_LOOP_512(vnni512, "avx512f,avx512vnni", "vpdpbusd")

// Without AVX-512 there are 16 registers: 14 chains.
__attribute__((target("avx2,fma"))) void fma256(long n) {
  // The sums are never read; volatile keeps the compiler from dropping the loop. Registers 0 to 13
  // accumulate and 14 and 15 are the sources, which uses up all 16.
  asm volatile(
      "vxorps %%ymm14, %%ymm14, %%ymm14\n\tvxorps %%ymm15, %%ymm15, %%ymm15\n\t"
      "1:\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm0\n\tvfmadd231ps %%ymm14, %%ymm15, %%ymm1\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm2\n\tvfmadd231ps %%ymm14, %%ymm15, %%ymm3\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm4\n\tvfmadd231ps %%ymm14, %%ymm15, %%ymm5\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm6\n\tvfmadd231ps %%ymm14, %%ymm15, %%ymm7\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm8\n\tvfmadd231ps %%ymm14, %%ymm15, %%ymm9\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm10\n\tvfmadd231ps %%ymm14, %%ymm15, %%ymm11\n\t"
      "vfmadd231ps %%ymm14, %%ymm15, %%ymm12\n\tvfmadd231ps %%ymm14, %%ymm15, %%ymm13\n\t"
      "dec %0\n\tjnz 1b"
      : "+r"(n)
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc");
}

// Passes per benchmark iteration: 65536 passes of 16 chains are 1,048,576 instructions, against
// which the call and the timing loop hardly count.
constexpr long kLoops = 1 << 16;

void BM_PeakFma(benchmark::State& state) {
  const bool wide = __builtin_cpu_supports("avx512f");
  // The width is settled before timing starts. A pass counts 16 * 16 * 2 = 512 operations with zmm
  // registers and 14 * 8 * 2 = 224 with ymm.
  for (auto _ : state) wide ? fma512(kLoops) : fma256(kLoops);
  // Lanes times two operations per multiply-add, per loop of all chains.
  const double flops = wide ? 16.0 * 16 * 2 : 14.0 * 8 * 2;
  state.counters["FLOP/s"] =
      benchmark::Counter(flops * kLoops, benchmark::Counter::kIsIterationInvariantRate);
}

// Has no narrower fallback, so it relies on registerPeakLoops having checked for both features. A
// pass counts 16 * 128 = 2048 operations.
void BM_PeakVnni(benchmark::State& state) {
  for (auto _ : state) vnni512(kLoops);
  // 64 byte products and their sums per instruction.
  state.counters["op/s"] =
      benchmark::Counter(16.0 * 128 * kLoops, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// Registers at run time because the choice depends on the CPU; call it before the benchmarks are
// run. Where nothing is registered, counter() gives 0 for the peak.
void registerPeakLoops() {
  if (__builtin_cpu_supports("avx512f") || __builtin_cpu_supports("fma"))
    benchmark::RegisterBenchmark("peak/FMA", BM_PeakFma);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vnni"))
    benchmark::RegisterBenchmark("peak/VNNI", BM_PeakVnni);
}
#else
// Lets programs call this on other architectures without a condition of their own.
void registerPeakLoops() {}
#endif

}  // namespace zqbench
