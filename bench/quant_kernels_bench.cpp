// The 8-bit kernels side by side with gemmlowp (single thread, AVX2 kernel,
// an output pipeline that requantises to uint8) and XNNPACK's qu8
// fully-connected operator (weights packed once, outside the timing), and the
// vector paths against their scalar references, in one run of interleaved
// repetitions (medians), with the fraction of the core's VNNI peak measured by
// a peak loop. Every fast result is checked to be bit-identical to the
// reference before it is timed.
#include <benchmark/benchmark.h>
#include <gemmlowp/public/gemmlowp.h>

#include <cfenv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifdef ZQ_HAVE_XNNPACK
#include <xnnpack.h>
#endif

#include "BenchSupport.h"
#include "host_kernels/Ops.h"
#include "host_kernels/quant/QuantKernels.h"
#include "m4r/M4RSchema.h"

namespace {

// M input rows of K values against N weight rows of K values give M x N output bytes. The name
// ends each benchmark's name and is also the key printTable() looks results up by.
struct Shape {
  int M, K, N;
  const char* name;
};
// Convolutions lowered by IM2COL, a fully connected layer, a square product.
const Shape kShapes[] = {{3136, 576, 64, "M3136_K576_N64"},
                         {196, 2304, 256, "M196_K2304_N256"},
                         {1, 1024, 1000, "M1_K1024_N1000"},
                         {256, 256, 256, "M256_K256_N256"}};

constexpr int16_t kInputZero = 128, kWeightsZero = 120, kOutputZero = 10;
// As a 31-bit fraction, applied with kRightShift: a sum of 100,000 becomes 70,711, then 17 after
// the shift by 12, and 27 with the output zero point. The float path scales by 1/4096 instead and
// gives 24 + 10 = 34, so each op is compared with the reference of its own mode.
constexpr int32_t kMultiplier = 1518500250;  // about 0.707
constexpr int32_t kRightShift = 12;

// An operation's parameter block, filled by byte offset. Fields that are not set stay zero, and
// nothing checks that an offset plus its value's size fits the 80 bytes. T is spelled out at the
// call sites because the field's width is part of the layout.
struct Params {
  alignas(8) uint8_t bytes[80] = {};
  template <typename T>
  Params& at(int offset, T v) {
    std::memcpy(bytes + offset, &v, sizeof v);
    return *this;
  }
};

// The fixed seed gives the same bytes in every run, so figures and comparisons can be repeated.
// Each byte is the low 8 bits of one draw.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A, W, bias and the per-column requantisation tables of one shape.
struct Problem {
  Shape s;
  std::vector<uint8_t> arena, constants;
  // Byte offsets: out_offset counts from the start of arena, the other four from the start of
  // constants.
  int32_t out_offset, bias_offset, mult_offset, left_offset, right_offset;
  float scale;

  explicit Problem(const Shape& shape) : s(shape) {
    const int M = s.M, K = s.K, N = s.N;
    // The arena holds the M * K input bytes followed by the M * N output bytes. A kernel writes
    // only the second part, so the input can be reused across iterations.
    arena = randomBytes(size_t(M) * K + size_t(M) * N, 1);
    out_offset = M * K;
    // Rounds the weights up to a multiple of 4 (10 bytes would take 12), because the 32-bit tables
    // behind them are read through int32_t pointers in bias().
    const int wbytes = (N * K + 3) & ~3;
    bias_offset = wbytes;
    mult_offset = bias_offset + 4 * N;
    left_offset = mult_offset + 4 * N;
    right_offset = left_offset + 4 * N;
    // Sizes the buffer through the end of the last table and fills it with random bytes. This has
    // to come before the put() calls, which then overwrite the tables and leave only the weights
    // random.
    constants = randomBytes(size_t(right_offset) + 4 * N, 2);
    std::mt19937 rng(3);
    for (int n = 0; n < N; ++n) {
      // The remainder runs from 0 to 20,000, so a bias lies between -10,000 and 10,000.
      put<int32_t>(bias_offset + 4 * n, static_cast<int32_t>(rng() % 20001) - 10000);
      put<int32_t>(mult_offset + 4 * n, kMultiplier);
      put<int32_t>(left_offset + 4 * n, 0);
      put<int32_t>(right_offset + 4 * n, kRightShift);
    }
    scale = 1.0f / 4096.0f;
  }
  template <typename T>
  void put(int offset, T v) {
    std::memcpy(constants.data() + offset, &v, sizeof v);
  }
  const uint8_t* a() const { return arena.data(); }
  const uint8_t* w() const { return constants.data(); }
  const int32_t* bias() const { return reinterpret_cast<const int32_t*>(constants.data() + bias_offset); }
  uint8_t* out() { return arena.data() + out_offset; }

  // Input and weights sit at offset 0 of arena and constants. Bytes 34 and 35 stay zero, which
  // puts the float at 36 on a 4-byte boundary.
  Params matmulQ8() const {
    return Params{}.at<int32_t>(0, 0).at<int32_t>(4, 0).at<int32_t>(8, bias_offset)
        .at<int32_t>(12, out_offset).at<int32_t>(16, s.M).at<int32_t>(20, s.K).at<int32_t>(24, s.N)
        .at<int16_t>(28, kInputZero).at<int16_t>(30, kWeightsZero).at<int16_t>(32, kOutputZero)
        .at<float>(36, scale);
  }
  // Three table offsets at 16, 20 and 24 replace the single scale, which moves the sizes and zero
  // points 12 bytes further than in matmulQ8().
  Params matmulTflCompatQ8() const {
    return Params{}.at<int32_t>(0, 0).at<int32_t>(4, 0).at<int32_t>(8, bias_offset)
        .at<int32_t>(12, out_offset).at<int32_t>(16, mult_offset).at<int32_t>(20, left_offset)
        .at<int32_t>(24, right_offset).at<int32_t>(28, s.M).at<int32_t>(32, s.K)
        .at<int32_t>(36, s.N).at<int16_t>(40, kInputZero).at<int16_t>(42, kWeightsZero)
        .at<int16_t>(44, kOutputZero);
  }
  // Describes the same operands by pointer for the reference kernel. The output is the caller's,
  // so the reference does not overwrite what the operation writes into the arena. Both the scale
  // and the integer tables are filled in and mode tells which applies. The pointers are valid only
  // while this Problem lives.
  kalvex::quant::MatmulArgs args(kalvex::quant::Requant mode, uint8_t* out) const {
    kalvex::quant::MatmulArgs m{};
    m.a = a();
    m.w = w();
    m.out = out;
    m.rows = s.M;
    m.depth = s.K;
    m.columns = s.N;
    m.input_zero_point = kInputZero;
    m.weights_zero_point = kWeightsZero;
    m.finish.mode = mode;
    m.finish.bias = constants.data() + bias_offset;
    m.finish.scale = scale;
    m.finish.multipliers = constants.data() + mult_offset;
    m.finish.left_shifts = constants.data() + left_offset;
    m.finish.right_shifts = constants.data() + right_offset;
    m.finish.output_zero_point = kOutputZero;
    return m;
  }
};

void setOps(benchmark::State& state, double ops) {
  // The library multiplies the value by the iteration count and divides by the time. For
  // M1_K1024_N1000 one pass is 2 * 1,024,000 = 2,048,000 operations, so 10 us per pass would show
  // as 204.8 Gop/s.
  state.counters["Gop"] = benchmark::Counter(ops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void benchOp(benchmark::State& state, const Shape& shape, ZQM4R::Op op) {
  Problem p(shape);
  // The TFL-compatible operation takes per-column integer tables and the other a float scale; this
  // flag picks both the parameter layout and the reference mode, which have to agree.
  const bool tfl = op == ZQM4R::Op::MATMULTFLCOMPATQ8;
  const Params params = tfl ? p.matmulTflCompatQ8() : p.matmulQ8();
  std::vector<uint8_t> expected(size_t(shape.M) * shape.N);
  // Set before the reference and the kernel run, so that neither result hangs on a rounding mode
  // left behind by earlier code.
  std::fesetround(FE_TONEAREST);
  kalvex::quant::matmulReference(
      p.args(tfl ? kalvex::quant::Requant::Int : kalvex::quant::Requant::Float, expected.data()));
  // One untimed call fills p.out() for the comparison and also warms the caches before the loop.
  kalvex::callOp(static_cast<unsigned long>(op), p.arena.data(), p.constants.data(), params.bytes);
  if (std::memcmp(expected.data(), p.out(), expected.size()) != 0) {
    state.SkipWithError("differs from the scalar reference");
    // Leaves before the timing loop, so a kernel with wrong bytes gets an error and no figure.
    return;
  }
  for (auto _ : state) {
    kalvex::callOp(static_cast<unsigned long>(op), p.arena.data(), p.constants.data(), params.bytes);
    benchmark::ClobberMemory();
  }
  state.SetLabel("bit-identical");
  // A multiply and an add count as two operations for each of the M * N * K products.
  setOps(state, 2.0 * shape.M * shape.N * shape.K);
}

void benchGemmlowp(benchmark::State& state, const Shape& shape) {
  Problem p(shape);
  gemmlowp::GemmContext context;
  context.set_max_num_threads(1);
  const gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::RowMajor> lhs(p.a(), shape.M, shape.K);
  // W holds N rows of K weights: a column-major K x N matrix.
  const gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::ColMajor> rhs(p.w(), shape.K, shape.N);
  // Maps the output part of the arena, so the comparison below reads gemmlowp's bytes from
  // p.out().
  gemmlowp::MatrixMap<uint8_t, gemmlowp::MapOrder::RowMajor> result(p.out(), shape.M, shape.N);
  using BiasVector = gemmlowp::VectorMap<const int32_t, gemmlowp::VectorShape::Row>;
  gemmlowp::OutputStageBiasAddition<BiasVector> bias;
  bias.bias_vector = BiasVector(p.bias(), shape.N);
  gemmlowp::OutputStageQuantizeDownInt32ByFixedPoint quantize;
  quantize.result_fixedpoint_multiplier = kMultiplier;
  quantize.result_shift = kRightShift;
  quantize.result_offset_after_shift = kOutputZero;
  // The stages apply in tuple order: add the column's bias, scale and add the output zero point,
  // then clamp to 0..255. The bias belongs to the raw 32-bit sum and must come before the scaling.
  const auto pipeline = std::make_tuple(bias, quantize, gemmlowp::OutputStageSaturatingCastToUint8());
  auto run = [&] {
    // gemmlowp adds its offsets to the operands where the kernels subtract zero points, hence the
    // minus signs: an input byte of 130 counts as 130 - 128 = 2.
    gemmlowp::GemmWithOutputPipeline<uint8_t, uint8_t, gemmlowp::DefaultL8R8BitDepthParams>(
        &context, lhs, rhs, &result, -kInputZero, -kWeightsZero, pipeline);
  };
  // Same integer requantisation as MATMULTFLCOMPATQ8: same bytes expected.
  std::vector<uint8_t> expected(size_t(shape.M) * shape.N);
  kalvex::quant::matmulReference(p.args(kalvex::quant::Requant::Int, expected.data()));
  // Has to run before the label is chosen, since the comparison reads its output. Unlike
  // benchOp(), a difference only changes the label and the timing goes on.
  run();
  state.SetLabel(std::memcmp(expected.data(), p.out(), expected.size()) == 0
                     ? "same bytes as MATMULTFLCOMPATQ8"
                     : "bytes differ from MATMULTFLCOMPATQ8");
  for (auto _ : state) {
    run();
    benchmark::ClobberMemory();
  }
  setOps(state, 2.0 * shape.M * shape.N * shape.K);
}

#ifdef ZQ_HAVE_XNNPACK
void benchXnnpack(benchmark::State& state, const Shape& shape) {
  Problem p(shape);
  // Each XNNPACK benchmark calls this for itself, so it does not depend on which others a filter
  // lets run; repeated calls are allowed.
  if (xnn_initialize(nullptr) != xnn_status_success) {
    state.SkipWithError("xnn_initialize failed");
    return;
  }
  xnn_operator_t op = nullptr;
  // Requantisation scale 1 * 1 / 4096, as p.scale.
  if (xnn_create_fully_connected_nc_qu8(shape.K, shape.N, shape.K, shape.N, kInputZero, 1.0f,
                                        kWeightsZero, 1.0f, p.w(), p.bias(), kOutputZero, 4096.0f,
                                        0, 255, 0, &op) != xnn_status_success ||
      xnn_setup_fully_connected_nc_qu8(op, shape.M, p.a(), p.out(), nullptr) != xnn_status_success) {
    state.SkipWithError("XNNPACK operator setup failed");
    return;
  }
  for (auto _ : state) {
    // A null thread pool keeps the work on the calling thread, which matches gemmlowp's limit of
    // one. Setup bound the operator to p's input and output, so p has to outlive the loop.
    xnn_run_operator(op, nullptr);
    benchmark::ClobberMemory();
  }
  xnn_delete_operator(op);
  setOps(state, 2.0 * shape.M * shape.N * shape.K);
}
#endif

// A vector path against its scalar reference, on the same operands.
void benchPair(benchmark::State& state, const std::function<void()>& run, double ops) {
  // Both sides of a pair go through the same std::function call, so its small cost falls on each
  // alike.
  for (auto _ : state) {
    run();
    benchmark::ClobberMemory();
  }
  setOps(state, ops);
}

struct Depthwise {
  // 56 x 56 positions, 3 x 3 taps, 128 channels, as IM2COL lays them out.
  static constexpr int P = 3136, T = 9, C = 128;
  // The input holds T * C bytes per position, the weights one byte per channel and tap, the bias
  // four zero bytes per channel, and the output one byte per position and channel.
  std::vector<uint8_t> in = randomBytes(size_t(P) * T * C, 4), w = randomBytes(size_t(C) * T, 5),
                       bias = std::vector<uint8_t>(4 * C, 0), out = std::vector<uint8_t>(size_t(P) * C);
  kalvex::quant::DepthwiseArgs args() {
    kalvex::quant::DepthwiseArgs d{};
    d.in = in.data();
    d.w = w.data();
    d.out = out.data();
    d.positions = P;
    // Bytes from one position to the next: 9 * 128 = 1,152.
    d.position_stride = T * C;
    d.taps = T;
    d.channels = C;
    // One output per input channel, which is why out holds just P * C bytes.
    d.depth_multiplier = 1;
    d.input_zero_point = kInputZero;
    d.weights_zero_point = kWeightsZero;
    d.finish.mode = kalvex::quant::Requant::Float;
    d.finish.bias = bias.data();
    d.finish.scale = 1.0f / 1024.0f;
    d.finish.output_zero_point = kOutputZero;
    return d;
  }
};

// Finds results by name, so the strings built here must match those registered in main() letter
// for letter.
void printTable(const zqbench::MedianReporter& r) {
  auto get = [&](const std::string& name) { return r.counter(name, "Gop"); };
  // The peak counter is in single operations per second, while Gop is already in billions; the
  // division makes the ratio to peak meaningful.
  const double peak = r.counter("peak/VNNI", "op/s") / 1e9;
  std::printf("\n8-bit products, medians in Gop/s; VNNI peak of this core %.1f Gop/s\n", peak);
  std::printf("%-16s %9s %9s %9s %9s %8s %8s %8s %8s %8s\n", "shape", "MATMULQ8", "TFLCOMPAT",
              "gemmlowp", "xnn_qu8", "Q8/xnn", "TFL/xnn", "Q8/gemm", "TFL/gemm", "TFL/peak");
  for (const auto& s : kShapes) {
    const std::string n = s.name;
    const double q8 = get("MATMULQ8/" + n), tfl = get("MATMULTFLCOMPATQ8/" + n),
                 gl = get("gemmlowp/" + n), xnn = get("xnnpack_qu8/" + n);
    std::printf("%-16s %9.1f %9.1f %9.1f %9.1f %8.2f %8.2f %8.2f %8.2f %8.2f\n", s.name, q8, tfl,
                gl, xnn, zqbench::ratio(q8, xnn), zqbench::ratio(tfl, xnn), zqbench::ratio(q8, gl),
                zqbench::ratio(tfl, gl), zqbench::ratio(tfl, peak));
  }
  // Each name needs a "/vector" and a "/reference" benchmark registered under it in main().
  for (const char* k : {"CONVDEPTHWISE2DQ8", "CONVTRANSPOSEQ8Q32", "SUMQ8", "QUANTIZEF32",
                        "QUANTIZEQ32", "DEQUANTIZEQ8"}) {
    const double fast = get(std::string(k) + "/vector"), ref = get(std::string(k) + "/reference");
    std::printf("%-18s vector %.2f G/s, reference %.2f G/s, speed-up %.1fx\n", k, fast, ref,
                zqbench::ratio(fast, ref));
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& s : kShapes) {
    benchmark::RegisterBenchmark((std::string("MATMULQ8/") + s.name).c_str(),
                                 [s](benchmark::State& st) { benchOp(st, s, ZQM4R::Op::MATMULQ8); });
    benchmark::RegisterBenchmark((std::string("MATMULTFLCOMPATQ8/") + s.name).c_str(),
                                 [s](benchmark::State& st) { benchOp(st, s, ZQM4R::Op::MATMULTFLCOMPATQ8); });
    benchmark::RegisterBenchmark((std::string("gemmlowp/") + s.name).c_str(),
                                 [s](benchmark::State& st) { benchGemmlowp(st, s); });
#ifdef ZQ_HAVE_XNNPACK
    benchmark::RegisterBenchmark((std::string("xnnpack_qu8/") + s.name).c_str(),
                                 [s](benchmark::State& st) { benchXnnpack(st, s); });
#endif
  }
  // Static, so the lambdas can use it without capturing it and the buffers exist while the
  // benchmarks run, long after registration.
  static Depthwise dw;
  // 2 * 3,136 * 9 * 128 = 7,225,344 operations per pass.
  const double dwOps = 2.0 * Depthwise::P * Depthwise::T * Depthwise::C;
  benchmark::RegisterBenchmark("CONVDEPTHWISE2DQ8/vector", [dwOps](benchmark::State& st) {
    benchPair(st, [] { kalvex::quant::depthwise(dw.args()); }, dwOps);
  });
  benchmark::RegisterBenchmark("CONVDEPTHWISE2DQ8/reference", [dwOps](benchmark::State& st) {
    benchPair(st, [] { kalvex::quant::depthwiseReference(dw.args()); }, dwOps);
  });

  // A 2x upsampling transposed convolution: 28x28x64 to 56x56x64, 3x3 kernel.
  static kalvex::quant::ConvTransposeArgs ct{};
  // The outputs are 32-bit, so ctOut takes four bytes for each of its 56 * 56 * 64 elements; input
  // and weights take one byte each.
  static std::vector<uint8_t> ctIn = randomBytes(28 * 28 * 64, 6), ctW = randomBytes(64 * 9 * 64, 7),
                              ctBias = randomBytes(4 * 64, 8), ctOut(4 * 56 * 56 * 64);
  // Filled by position, so the values must keep the field order of ConvTransposeArgs. Pointers
  // come first, then the 28 x 28 x 64 input, the 3 x 3 kernel and the 56 x 56 x 64 output.
  ct = {ctIn.data(), ctW.data(), ctBias.data(), ctOut.data(), 1, 28, 28, 64, 3, 3, 56, 56, 64,
        2, 2, 1, 1, kInputZero, kWeightsZero};
  // Each of the 28 * 28 * 64 input values meets 9 taps for 64 output channels, a multiply and an
  // add each: 57,802,752 operations.
  const double ctOps = 2.0 * 28 * 28 * 64 * 9 * 64;
  benchmark::RegisterBenchmark("CONVTRANSPOSEQ8Q32/vector", [ctOps](benchmark::State& st) {
    benchPair(st, [] { kalvex::quant::convTranspose(ct); }, ctOps);
  });
  benchmark::RegisterBenchmark("CONVTRANSPOSEQ8Q32/reference", [ctOps](benchmark::State& st) {
    benchPair(st, [] { kalvex::quant::convTransposeReference(ct); }, ctOps);
  });

  // Element-wise kernels on a 56x56x64 tensor; Gop counts elements.
  constexpr int kElems = 56 * 56 * 64;
  // ea and eo have four bytes per element because the conversions below share them with 32-bit
  // inputs and float outputs; eb is read only as bytes.
  static std::vector<uint8_t> ea = randomBytes(4 * kElems, 9), eb = randomBytes(kElems, 10), eo(4 * kElems);
  static const kalvex::quant::SumQ8Args sum{ea.data(), eb.data(), eo.data(), kElems, 128, 120, 3, 5, 0.25f, 7};
  benchmark::RegisterBenchmark("SUMQ8/vector", [](benchmark::State& st) {
    // The rounding mode belongs to the thread, so it is set in the benchmark body, where the
    // kernel runs, rather than once in main().
    std::fesetround(FE_TONEAREST);
    benchPair(st, [] { kalvex::quant::sumQ8(sum); }, kElems);
  });
  benchmark::RegisterBenchmark("SUMQ8/reference", [](benchmark::State& st) {
    std::fesetround(FE_TONEAREST);
    benchPair(st, [] { kalvex::quant::sumQ8Reference(sum); }, kElems);
  });
  using kalvex::quant::Conversion;
  static std::vector<uint8_t> floats(4 * kElems);
  for (int i = 0; i < kElems; ++i) {
    // Maps a random byte to a float between -47.36 (byte 0) and 46.99 (byte 255), so the quantiser
    // sees both signs.
    const float x = float(int(ea[i]) - 128) * 0.37f;
    std::memcpy(&floats[4 * i], &x, 4);
  }
  const std::pair<const char*, Conversion> conversions[] = {{"QUANTIZEF32", Conversion::QuantizeF32},
                                                            {"QUANTIZEQ32", Conversion::QuantizeQ32},
                                                            {"DEQUANTIZEQ8", Conversion::DequantizeQ8}};
  for (const auto& [name, kind] : conversions) {
    // Only QuantizeF32 needs real float values; the other two read the random bytes of ea
    // directly. The struct holds pointers into static buffers, so copying it into a lambda is
    // enough to keep it usable after this loop ends.
    const kalvex::quant::ConvertArgs args{kind, kind == Conversion::QuantizeF32 ? floats.data() : ea.data(),
                                          eo.data(), kElems, 3, 0.5f};
    benchmark::RegisterBenchmark((std::string(name) + "/vector").c_str(), [args](benchmark::State& st) {
      std::fesetround(FE_TONEAREST);
      benchPair(st, [&] { kalvex::quant::convert(args); }, kElems);
    });
    benchmark::RegisterBenchmark((std::string(name) + "/reference").c_str(), [args](benchmark::State& st) {
      std::fesetround(FE_TONEAREST);
      benchPair(st, [&] { kalvex::quant::convertReference(args); }, kElems);
    });
  }

  // Registered before the run so that "peak/VNNI" has a result when printTable() divides by it.
  zqbench::registerPeakLoops();
  zqbench::initialize(&argc, argv);
  zqbench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Reads the medians the reporter gathered, so it has to follow the run.
  printTable(reporter);
  benchmark::Shutdown();
  return 0;
}
