// Float kernels, side by side in one run of interleaved repetitions (medians):
// MATMULF32 against OpenBLAS (one thread; sgemm, and sgemv at one row) and
// XNNPACK's f32 fully-connected operator, in GFLOP/s with the ratios and the
// fraction of the core's multiply-add peak, measured by a peak loop; depthwise
// and transposed convolution, pooling, resize and softmax against their scalar
// references, in elements per second. Every matrix shape is first checked bit
// for bit against the reference.
//
// OpenBLAS picks its kernel by the environment: OPENBLAS_CORETYPE and
// OPENBLAS_L2_SIZE are taken out (by running the program again without them)
// so that it runs its own choice for this CPU, as a user's program would.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"

#include "host_kernels/Ops.h"
#include "host_kernels/float/Reference.h"
#include "m4r/M4RSchema.h"

#ifdef ZQ_HAVE_OPENBLAS
#include <cblas.h>
#endif
#ifdef ZQ_HAVE_XNNPACK
#include <xnnpack.h>
#endif

namespace {

using Floats = std::vector<float>;

// A fixed seed gives the same values on each call, so benchmarks that build the same shape work on
// equal data.
Floats randomFloats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Floats v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Kernels address the arena in bytes, which is why the offsets in the parameter structs carry a
// factor of 4.
uint8_t* bytes(Floats& v) { return reinterpret_cast<uint8_t*>(v.data()); }

// Operands of one matrix product, shared by the kernel, the libraries and the reference so that
// all see the same layout. A is m x k, W is n x k with one row per output column, and the output
// is m x n. For 1/1024/1000 the arena holds 1024 floats of A and then 1000 of output.
struct MatMulData {
  // These must stay declared before the vectors: members are initialised in declaration order, and
  // the vector sizes are computed from them.
  int32_t m, k, n;
  Floats arena;      // A, then the output
  Floats constants;  // W, then the bias
  MatMulData(int32_t m_, int32_t k_, int32_t n_)
      : m(m_), k(k_), n(n_),
        arena(randomFloats(size_t(m) * k + size_t(m) * n, 1)),
        constants(randomFloats(size_t(n) * k + n, 2)) {}
  const float* a() const { return arena.data(); }
  float* out() { return arena.data() + size_t(m) * k; }
  const float* w() const { return constants.data(); }
  const float* bias() const { return constants.data() + size_t(n) * k; }
  // Offsets are in bytes: 4 * n * k is where the bias starts in the constants, 4 * m * k where the
  // output starts in the arena. They must agree with bias() and out(). For 1/1024/1000 they are
  // 4096000 and 4096.
  ZQM4R::MATMULF32 params() const {
    return ZQM4R::MATMULF32(0, 0, 4 * n * k, 4 * m * k, m, k, n);
  }
  void run() {
    const auto p = params();
    kalvex::callOp(static_cast<unsigned long>(ZQM4R::Op::MATMULF32), bytes(arena),
                   reinterpret_cast<const uint8_t*>(constants.data()), &p);
  }
};

// Counts one multiply and one add per inner step and leaves the bias additions out. The arguments
// are 64-bit because 2 * 1024 * 1024 * 1024 = 2147483648 is already one more than an int32_t can
// hold. The counter flag multiplies by the iterations and divides by the time.
void setFlops(benchmark::State& state, int64_t m, int64_t k, int64_t n) {
  state.counters["FLOP/s"] =
      benchmark::Counter(double(2 * m * k * n), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MatMulF32(benchmark::State& state) {
  MatMulData d(int32_t(state.range(0)), int32_t(state.range(1)), int32_t(state.range(2)));
  for (auto _ : state) {
    d.run();
    benchmark::ClobberMemory();
  }
  setFlops(state, d.m, d.k, d.n);
}

#ifdef ZQ_HAVE_OPENBLAS
void BM_OpenBLAS_sgemm(benchmark::State& state) {
  MatMulData d(int32_t(state.range(0)), int32_t(state.range(1)), int32_t(state.range(2)));
  for (auto _ : state) {
    // W is stored n x k, so it enters transposed and keeps k as its leading dimension. With beta 0
    // the old output is not read. The bias is not added here, and the FLOP count does not include
    // it for the other contenders either.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, d.m, d.n, d.k, 1.0f, d.a(), d.k, d.w(),
                d.k, 0.0f, d.out(), d.n);
    benchmark::ClobberMemory();
  }
  setFlops(state, d.m, d.k, d.n);
}

void BM_OpenBLAS_sgemv(benchmark::State& state) {
  // The row count is fixed at 1 and the first argument ignored, since a matrix-vector product
  // covers only that case. W times the single row of A gives the n outputs, so no transpose is
  // needed.
  MatMulData d(1, int32_t(state.range(1)), int32_t(state.range(2)));
  for (auto _ : state) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, d.n, d.k, 1.0f, d.w(), d.k, d.a(), 1, 0.0f, d.out(),
                1);
    benchmark::ClobberMemory();
  }
  setFlops(state, 1, d.k, d.n);
}
#endif

#ifdef ZQ_HAVE_XNNPACK
void BM_XNNPACK_fully_connected(benchmark::State& state) {
  MatMulData d(int32_t(state.range(0)), int32_t(state.range(1)), int32_t(state.range(2)));
  // The infinite bounds in the creation call switch output clamping off. Setup stores the pointers
  // into d, so d must outlive the runs below.
  xnn_operator_t op = nullptr;
  // Weights are packed here, once, outside the timing.
  if (xnn_create_fully_connected_nc_f32(size_t(d.k), size_t(d.n), size_t(d.k), size_t(d.n),
                                        d.w(), d.bias(), -INFINITY, INFINITY, 0,
                                        &op) != xnn_status_success ||
      xnn_setup_fully_connected_nc_f32(op, size_t(d.m), d.a(), d.out(), nullptr) !=
          xnn_status_success) {
    // Returning here keeps an operator that is not ready from being run and leaves no rate behind
    // for this shape.
    state.SkipWithError("XNNPACK operator setup failed");
    return;
  }
  for (auto _ : state) {
    // Without a thread pool the operator runs on the calling thread, which matches the single
    // thread given to OpenBLAS.
    xnn_run_operator(op, nullptr);
    benchmark::ClobberMemory();
  }
  xnn_delete_operator(op);
  setFlops(state, d.m, d.k, d.n);
}
#endif

// Each entry is M, K, N. The bit check, the registrations and the result table all walk this list,
// so a new shape is picked up by each of them, except for sgemv, which names its one shape itself.
const std::vector<std::vector<int64_t>> kShapes = {
    {3136, 576, 64}, {196, 2304, 256}, {1, 1024, 1000}, {256, 256, 256}, {1024, 1024, 1024}};

// ----------------------------------------------------------- other kernels

template <class P>
void callKernel(ZQM4R::Op op, Floats& arena, const Floats& constants, const P& p) {
  // The operation number and the type of p have to belong together. Kernels without weights are
  // called with an empty constants vector, whose data pointer may be null.
  kalvex::callOp(static_cast<unsigned long>(op), bytes(arena),
                 reinterpret_cast<const uint8_t*>(constants.data()), &p);
}

// 56x56 positions of 3x3 taps over 64 channels (as IM2COL lays them out).
constexpr int32_t kPos = 56 * 56, kTaps = 9, kCh = 64;

// The arena holds 3136 * 9 * 64 = 1806336 input floats, then 3136 * 64 = 200704 outputs; the
// constants hold 576 weights, then 64 biases. Kernel and reference run on the same buffers and
// differ only in the call.
void BM_ConvDepthwiseF32(benchmark::State& state) {
  Floats arena = randomFloats(size_t(kPos) * kTaps * kCh + size_t(kPos) * kCh, 3);
  const Floats constants = randomFloats(size_t(kCh) * kTaps + kCh, 4);
  const ZQM4R::CONVDEPTHWISE2DF32 p(0, 0, 4 * kCh * kTaps, 4 * kPos * kTaps * kCh, kPos,
                                    kTaps * kCh, kTaps, kCh, 1);
  const bool ref = state.range(0) != 0;
  for (auto _ : state) {
    if (ref)
      kalvex::ref::convDepthwiseF32(arena.data(), constants.data(), constants.data() + kCh * kTaps,
                                    arena.data() + size_t(kPos) * kTaps * kCh, kPos, kTaps * kCh,
                                    kTaps, kCh, 1);
    else
      callKernel(ZQM4R::Op::CONVDEPTHWISE2DF32, arena, constants, p);
    benchmark::ClobberMemory();
  }
  // Items are output elements, not taps, so the nine multiply-adds behind each count as one.
  state.SetItemsProcessed(state.iterations() * int64_t(kPos) * kCh);
}

void BM_ConvTransposeF32(benchmark::State& state) {
  // 28x28x32 to 56x56x32, 3x3 kernel, stride 2.
  const kalvex::ref::ConvTransposeDims d{1, 28, 28, 32, 3, 3, 56, 56, 32, 2, 2, 1, 1};
  // The input has 25088 floats and the output 100352, four times as many because both sides
  // double.
  const size_t in = 28 * 28 * 32, out = 56 * 56 * 32;
  Floats arena = randomFloats(in + out, 5);
  // 32 outputs x 9 taps x 32 inputs make 9216 weights; the 32 biases follow at byte 36864.
  const Floats constants = randomFloats(32 * 9 * 32 + 32, 6);
  // Repeats the geometry in d field by field; the two must change together, or kernel and
  // reference do different work.
  const ZQM4R::CONVTRANSPOSEF32 p(0, 0, 4 * 32 * 9 * 32, int32_t(4 * in), 1, 28, 28, 32, 3, 3, 56,
                                  56, 32, 2, 2, 1, 1);
  const bool ref = state.range(0) != 0;
  for (auto _ : state) {
    if (ref)
      kalvex::ref::convTransposeF32(arena.data(), constants.data(), constants.data() + 32 * 9 * 32,
                                    arena.data() + in, d);
    else
      callKernel(ZQM4R::Op::CONVTRANSPOSEF32, arena, constants, p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(out));
}

// Takes the depthwise layout of nine taps per position and channel, but has no weights, so the
// constants stay empty.
void BM_MaxPoolF32(benchmark::State& state) {
  Floats arena = randomFloats(size_t(kPos) * kTaps * kCh + size_t(kPos) * kCh, 7);
  // The output starts at byte 4 * 1806336 = 7225344, the same place that the reference reaches by
  // adding 1806336 floats.
  const ZQM4R::MAXPOOLF32 p(0, 4 * kPos * kTaps * kCh, kPos, kTaps * kCh, kTaps, kCh);
  const bool ref = state.range(0) != 0;
  for (auto _ : state) {
    if (ref)
      kalvex::ref::maxPoolF32(arena.data(), arena.data() + size_t(kPos) * kTaps * kCh, kPos,
                              kTaps * kCh, kTaps, kCh);
    else
      callKernel(ZQM4R::Op::MAXPOOLF32, arena, {}, p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kPos) * kCh);
}

// Uses the same geometry as the max pooling, so the two rates can be compared directly.
void BM_SumPoolF32(benchmark::State& state) {
  Floats arena = randomFloats(size_t(kPos) * kTaps * kCh + size_t(kPos) * kCh, 8);
  const ZQM4R::SUMPOOLF32 p(0, 4 * kPos * kTaps * kCh, kPos, kTaps * kCh, kTaps, kCh);
  const bool ref = state.range(0) != 0;
  for (auto _ : state) {
    if (ref)
      kalvex::ref::sumPoolF32(arena.data(), arena.data() + size_t(kPos) * kTaps * kCh, kPos,
                              kTaps * kCh, kTaps, kCh);
    else
      callKernel(ZQM4R::Op::SUMPOOLF32, arena, {}, p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kPos) * kCh);
}

void BM_ResizeBilinearF32(benchmark::State& state) {
  // 56x56x64 to 112x112x64, half-pixel centres.
  const size_t in = 56 * 56 * 64, out = 112 * 112 * 64;
  // 200704 input floats are followed by 802816 outputs.
  Floats arena = randomFloats(in + out, 9);
  // Both scales are 56 / 112 = 0.5. These values and those in d describe one resize and must stay
  // equal.
  const ZQM4R::RESIZEBILINEARF32 p(0, int32_t(4 * in), 56, 56, 64, 1, 112, 112, 64, 0.5f, 0.5f, 0);
  const kalvex::ref::ResizeDims d{56, 56, 64, 1, 112, 112, 64, 0.5f, 0.5f, false};
  const bool ref = state.range(0) != 0;
  for (auto _ : state) {
    if (ref)
      kalvex::ref::resizeBilinearF32(arena.data(), arena.data() + in, d);
    else
      callKernel(ZQM4R::Op::RESIZEBILINEARF32, arena, {}, p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(out));
}

void BM_SoftmaxF32(benchmark::State& state) {
  const int32_t n = 1000;
  // 1000 inputs, then 1000 outputs from byte 4000 on.
  Floats arena = randomFloats(2 * n, 10);
  const ZQM4R::SOFTMAXF32 p(0, 4 * n, n);
  const bool ref = state.range(0) != 0;
  for (auto _ : state) {
    if (ref)
      kalvex::ref::softmaxF32(arena.data(), arena.data() + n, n);
    else
      callKernel(ZQM4R::Op::SOFTMAXF32, arena, {}, p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Yields the suffix that the library appends for the arguments, such as 3136/576/64, so a result
// can be found by its shape.
std::string shapeName(const std::vector<int64_t>& s) {
  return std::to_string(s[0]) + "/" + std::to_string(s[1]) + "/" + std::to_string(s[2]);
}

void printTable(const zqbench::MedianReporter& r) {
  // Comes from the peak loops that main registers, so it is there only after they have run.
  const double peak = r.counter("peak/FMA", "FLOP/s") / 1e9;
  std::printf("\nMATMULF32, medians in GFLOP/s; multiply-add peak of this core %.1f GFLOP/s\n", peak);
  std::printf("%-16s %8s %8s %8s %8s %8s %8s %8s %8s\n", "M/K/N", "zq", "sgemm", "sgemv",
              "xnnpack", "zq/blas", "zq/xnn", "zq/gemv", "zq/peak");
  for (const auto& s : kShapes) {
    const std::string shape = shapeName(s);
    // The names must match the registered ones exactly. For sgemv only 1/1024/1000 is registered,
    // so the other shapes ask for a result that was never produced.
    auto g = [&](const char* bm) { return r.counter(std::string(bm) + "/" + shape, "FLOP/s") / 1e9; };
    const double zq = g("BM_MatMulF32"), blas = g("BM_OpenBLAS_sgemm"),
                 gemv = g("BM_OpenBLAS_sgemv"), xnn = g("BM_XNNPACK_fully_connected");
    std::printf("%-16s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f\n", shape.c_str(), zq, blas,
                gemv, xnn, zqbench::ratio(zq, blas), zqbench::ratio(zq, xnn),
                zqbench::ratio(zq, gemv), zqbench::ratio(zq, peak));
  }
  std::printf("\nother kernels, medians in G elements/s\n");
  for (const char* k : {"BM_ConvDepthwiseF32", "BM_ConvTransposeF32", "BM_MaxPoolF32",
                        "BM_SumPoolF32", "BM_ResizeBilinearF32", "BM_SoftmaxF32"}) {
    // The suffix comes from the argument name set in main: 0 is the kernel, 1 the reference.
    const double fast = r.counter(std::string(k) + "/reference:0", "items_per_second") / 1e9;
    const double ref = r.counter(std::string(k) + "/reference:1", "items_per_second") / 1e9;
    std::printf("%-22s %8.3f, reference %8.3f, speed-up %.1fx\n", k, fast, ref,
                zqbench::ratio(fast, ref));
  }
}

// Every shape's fast result must equal the reference bit for bit.
bool checkBitIdentical() {
  bool all = true;
  for (const auto& s : kShapes) {
    MatMulData d(static_cast<int32_t>(s[0]), static_cast<int32_t>(s[1]), static_cast<int32_t>(s[2]));
    d.run();
    // The copy is needed because the reference writes to the same output area next.
    Floats fast(d.out(), d.out() + size_t(d.m) * d.n);
    kalvex::ref::matmulF32(d.a(), d.w(), d.bias(), d.out(), d.m, d.k, d.n);
    // Compares bits, not values, so 0.0 against -0.0 counts as a difference.
    const bool same = std::memcmp(fast.data(), d.out(), fast.size() * 4) == 0;
    std::printf("MATMULF32 %lldx%lldx%lld bit-identical to the reference: %s\n", (long long)s[0],
                (long long)s[1], (long long)s[2], same ? "yes" : "NO");
    // Goes on after a mismatch, so each shape gets its own line.
    all = all && same;
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenBLAS reads these settings while it is being loaded, before main, so removing them here
  // would be too late for this process. The new one starts without them, skips this block and
  // therefore cannot loop.
  if (std::getenv("OPENBLAS_CORETYPE") || std::getenv("OPENBLAS_L2_SIZE")) {
    unsetenv("OPENBLAS_CORETYPE");
    unsetenv("OPENBLAS_L2_SIZE");
    // Returns only on failure; the program then carries on with the kernel already chosen. It has
    // to come before initialize, while argv is still untouched.
    execv("/proc/self/exe", argv);
    std::perror("running again without the OpenBLAS settings");
  }
  zqbench::initialize(&argc, argv);
#ifdef ZQ_HAVE_OPENBLAS
  openblas_set_num_threads(1);
  std::printf("OpenBLAS core: %s\n", openblas_get_corename());
#endif
#ifdef ZQ_HAVE_XNNPACK
  // A failure only prints a line here.
  if (xnn_initialize(nullptr) != xnn_status_success) std::printf("XNNPACK did not initialise\n");
#endif
  // A mismatch does not stop the benchmarks; it is kept for the exit status.
  const bool identical = checkBitIdentical();

  // Milliseconds suit the large shapes. The list has static storage, so the lambda needs no
  // capture.
  auto shapes = [](benchmark::internal::Benchmark* b) {
    for (const auto& s : kShapes) b->Args(s);
    b->Unit(benchmark::kMillisecond);
  };
  zqbench::registerPeakLoops();
  benchmark::RegisterBenchmark("BM_MatMulF32", BM_MatMulF32)->Apply(shapes);
#ifdef ZQ_HAVE_OPENBLAS
  benchmark::RegisterBenchmark("BM_OpenBLAS_sgemm", BM_OpenBLAS_sgemm)->Apply(shapes);
  benchmark::RegisterBenchmark("BM_OpenBLAS_sgemv", BM_OpenBLAS_sgemv)
      ->Args({1, 1024, 1000})
      ->Unit(benchmark::kMillisecond);
#endif
#ifdef ZQ_HAVE_XNNPACK
  benchmark::RegisterBenchmark("BM_XNNPACK_fully_connected", BM_XNNPACK_fully_connected)
      ->Apply(shapes);
#endif
  // Argument 0: the kernel through the operation table; 1: its scalar reference.
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> others[] = {{"BM_ConvDepthwiseF32", BM_ConvDepthwiseF32},
                                               {"BM_ConvTransposeF32", BM_ConvTransposeF32},
                                               {"BM_MaxPoolF32", BM_MaxPoolF32},
                                               {"BM_SumPoolF32", BM_SumPoolF32},
                                               {"BM_ResizeBilinearF32", BM_ResizeBilinearF32},
                                               {"BM_SoftmaxF32", BM_SoftmaxF32}};
  // Each function is registered twice, as name/reference:0 and name/reference:1, the names that
  // the table asks for.
  for (const auto& [name, fn] : others)
    benchmark::RegisterBenchmark(name, fn)->Arg(0)->Arg(1)->ArgName("reference");

  zqbench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printTable(reporter);
  benchmark::Shutdown();
  // Lets a script detect a result that differs from the reference, however good the rates are.
  return identical ? 0 : 1;
}
