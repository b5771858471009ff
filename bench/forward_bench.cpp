// Forward of the float sample network through the runtime agent, against the
// same kernels called in a loop over an activation area of the model's size:
// what the agent and the engine add to the kernels' own work. Interleaved
// repetitions; prints the ratio of the medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Utilities/TracingFacility.h"
#include "SampleModel.h"
#include "host_kernels/Ops.h"
#include "m4r/M4RSchema.h"
#include "m4r_runtime_agent/M4RRuntimeAgent.h"

namespace {

const m4r_run::Sample& sample() {
  static const m4r_run::Sample s = m4r_run::sampleModel("float");
  return s;
}

ZQ::BasicTensorVector inputs() {
  ZQ::BasicTensorVector in(1);
  in[0].alloc(0, "image", {1, 8, 8, 1}, FLOAT32, {}, nullptr);
  auto* v = static_cast<float*>(in[0].data);
  for (size_t i = 0; i < in[0].element_count; ++i) v[i] = static_cast<float>(i % 7) - 3.0f;
  return in;
}

void BM_Forward(benchmark::State& state) {
  const std::string path = "/tmp/zq_forward_bench_" + std::to_string(getpid()) + ".m4r";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(sample().image.data()),
            static_cast<std::streamsize>(sample().image.size()));
  }
  ZQ::M4RRuntimeAgent agent(path);
  const ZQ::BasicTensorVector in = inputs();
  agent.Forward(in);  // loads the model
  std::remove(path.c_str());
  for (auto _ : state) {
    ZQ::BasicTensorVector out = agent.Forward(in);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Forward);

void BM_KernelsInALoop(benchmark::State& state) {
  const auto* root = ZQM4R::GetKalvex(sample().image.data());
  const auto* ops = root->ops();
  const auto* types = root->ops_type();
  const uint8_t* constants = root->constants()->data();
  std::vector<uint8_t> area(root->layout()->activation_size() + 4096);
  uint8_t* arena = area.data() + (4096 - reinterpret_cast<uintptr_t>(area.data()) % 4096) % 4096;
  const ZQ::BasicTensorVector in = inputs();
  std::memcpy(arena, in[0].data, in[0].element_count * in[0].element_size);
  for (auto _ : state) {
    for (uint32_t i = 0; i < ops->size(); ++i)
      kalvex::callOp(static_cast<unsigned long>(types->Get(i)), arena, constants, ops->Get(i));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_KernelsInALoop);

}  // namespace

int main(int argc, char** argv) {
  // The trace file, if any, goes to a scratch home.
  char home[] = "/tmp/zq_forward_bench.XXXXXX";
  if (mkdtemp(home)) setenv("HOME", home, 1);
  zqbench::initialize(&argc, argv, 15);
  zqbench::MedianReporter r;
  benchmark::RunSpecifiedBenchmarks(&r);
  const double forward = r.nanoseconds("BM_Forward"), kernels = r.nanoseconds("BM_KernelsInALoop");
  std::printf("\nfloat sample: Forward %.0f ns, kernels in a loop %.0f ns, Forward / kernels %.3f\n",
              forward, kernels, zqbench::ratio(forward, kernels));
  benchmark::Shutdown();
  ZQTrace::getTracingFacility()->shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
