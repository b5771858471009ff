// PAD and IM2COL of a typical first layer and STRIDEDCOPY of channel slices,
// each against the same work done byte by byte and against one memcpy of the
// bytes written (the floor), in one run of interleaved repetitions; prints the
// ratios of the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "host_kernels/Ops.h"
#include "m4r_generated.h"

namespace {

// The padded image is 114 x 114 x 16 = 207936 bytes against 200704 for the source. The kernel
// parameters, the buffer sizes and the memcpy lengths all derive from these constants, so a change
// here moves them together.
constexpr int H = 112, W = 112, C = 16;  // source image, bytes per pixel
constexpr int HP = H + 2, WP = W + 2;

// Filling with 1 touches the pages before the timing starts.
std::vector<uint8_t> arena(size_t n) { return std::vector<uint8_t>(n, 1); }

// 1-pixel border around an H x W x C image.
const ZQM4R::PAD kPad(0, H* W* C, HP* WP* C - 2 * WP * C, WP* C, WP* C, WP* C, 0, 0, WP* C, 0, 0,
                      W* C, C, C, 0);

void BM_Pad(benchmark::State& state) {
  // One buffer holds source and output: the image at offset 0, the result right behind it at H * W
  // * C, the same two offsets that kPad starts with.
  auto a = arena(H * W * C + HP * WP * C);
  for (auto _ : state) {
    kalvex::callOp(1, a.data(), nullptr, &kPad);
    // Makes the compiler treat the written bytes as observed, so it cannot drop the stores.
    benchmark::ClobberMemory();
  }
  // Counts bytes written, border included, because the table sets this rate against a memcpy of
  // that length.
  state.SetBytesProcessed(state.iterations() * HP * WP * C);
}

void BM_PadBytewise(benchmark::State& state) {
  auto a = arena(H * W * C + HP * WP * C);
  for (auto _ : state) {
    uint8_t* out = a.data() + H * W * C;
    const uint8_t* in = a.data();
    // The output pointer moves on every byte, the input pointer only inside the border. So 207936
    // bytes are written while exactly the 200704 source bytes are read.
    for (int y = 0; y < HP; ++y)
      for (int x = 0; x < WP; ++x)
        for (int c = 0; c < C; ++c)
          *out++ = (y == 0 || y == HP - 1 || x == 0 || x == WP - 1) ? 0 : *in++;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * HP * WP * C);
}

// 3x3 taps, stride 1, padding 1: one output row of 9 * C bytes per pixel.
const ZQM4R::IM2COL kIm2col(0, H* W* C, C, C, H, W, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0);

void BM_Im2col(benchmark::State& state) {
  auto a = arena(H * W * C + H * W * 9 * C);
  for (auto _ : state) {
    kalvex::callOp(2, a.data(), nullptr, &kIm2col);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * H * W * 9 * C);
}

void BM_Im2colBytewise(benchmark::State& state) {
  // Nine taps per pixel make the output 112 * 112 * 9 * 16 = 1806336 bytes, behind the 200704 of
  // the source.
  auto a = arena(H * W * C + H * W * 9 * C);
  for (auto _ : state) {
    uint8_t* out = a.data() + H * W * C;
    for (int oy = 0; oy < H; ++oy)
      for (int ox = 0; ox < W; ++ox)
        for (int ky = 0; ky < 3; ++ky)
          for (int kx = 0; kx < 3; ++kx) {
            // The -1 is the padding: output (0, 0) with tap (0, 0) looks at (-1, -1) and yields 16
            // zeros, while its centre tap (1, 1) looks at pixel (0, 0).
            const int iy = oy - 1 + ky, ix = ox - 1 + kx;
            const bool in = iy >= 0 && iy < H && ix >= 0 && ix < W;
            // The range test has to guard the index, which would be negative above or left of the
            // image.
            for (int c = 0; c < C; ++c) *out++ = in ? a[(iy * W + ix) * C + c] : 0;
          }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * H * W * 9 * C);
}

// Half the channels of every pixel, packed.
const ZQM4R::STRIDEDCOPY kSlice(0, H* W* C, H* W, C / 2, C, C / 2);

void BM_StridedCopy(benchmark::State& state) {
  auto a = arena(H * W * C + H * W * C / 2);
  for (auto _ : state) {
    kalvex::callOp(3, a.data(), nullptr, &kSlice);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * H * W * C / 2);
}

void BM_StridedCopyBytewise(benchmark::State& state) {
  auto a = arena(H * W * C + H * W * C / 2);
  for (auto _ : state) {
    uint8_t* out = a.data() + H * W * C;
    // Pixel 1 reads source bytes 16 to 23 and writes output bytes 8 to 15; the upper eight
    // channels are skipped.
    for (int i = 0; i < H * W; ++i)
      for (int c = 0; c < C / 2; ++c) *out++ = a[i * C + c];
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * H * W * C / 2);
}

void BM_MemcpyFloor(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Both vectors are initialised, so page faults stay out of the timed copies.
  std::vector<uint8_t> src(n, 1), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(BM_Pad);
BENCHMARK(BM_PadBytewise);
BENCHMARK(BM_Im2col);
BENCHMARK(BM_Im2colBytewise);
BENCHMARK(BM_StridedCopy);
BENCHMARK(BM_StridedCopyBytewise);
// The lengths become part of the benchmark names, such as BM_MemcpyFloor/207936 for PAD, and main
// looks the results up by them.
BENCHMARK(BM_MemcpyFloor)->Arg(HP * WP * C)->Arg(H * W * 9 * C)->Arg(H * W * C / 2);

}  // namespace

int main(int argc, char** argv) {
  zqbench::initialize(&argc, argv);
  zqbench::MedianReporter r;
  benchmark::RunSpecifiedBenchmarks(&r);
  auto rate = [&](const std::string& name) { return r.counter(name, "bytes_per_second") / 1e9; };
  std::printf("\nmedians in GB/s of bytes written; memcpy moves the same number of bytes\n");
  std::printf("%-14s %9s %9s %9s %9s\n", "kernel", "kernel", "memcpy", "ratio", "bytewise");
  const struct {
    const char* name;
    const char* kernel;
    const char* bytewise;
    int bytes;
  } rows[] = {{"STRIDEDCOPY", "BM_StridedCopy", "BM_StridedCopyBytewise", H * W * C / 2},
              {"IM2COL", "BM_Im2col", "BM_Im2colBytewise", H * W * 9 * C},
              {"PAD", "BM_Pad", "BM_PadBytewise", HP * WP * C}};
  for (const auto& row : rows) {
    // The byte count in the row must equal one of the registered lengths, or the name built here
    // matches no run.
    const double k = rate(row.kernel), m = rate("BM_MemcpyFloor/" + std::to_string(row.bytes));
    std::printf("%-14s %9.2f %9.2f %9.3f %9.2f\n", row.name, k, m, zqbench::ratio(k, m),
                rate(row.bytewise));
  }
  benchmark::Shutdown();
  return 0;
}
