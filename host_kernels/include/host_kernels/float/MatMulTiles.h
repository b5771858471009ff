#pragma once
// The blocked matrix product shared by the SIMD units. Each unit includes it
// once with its own vector traits; everything here has internal linkage so the
// AVX2 and the NEON instantiations never meet the portable code at link time.
//
// out[r][n] = bias[n], then acc = fma(a[r][k], w[n][k], acc) for k ascending,
// exactly as the reference. Vectors run across 16 output columns (one weight
// panel); a tile of up to 6 rows shares each panel. K is cut into blocks: the
// first block starts from the bias, later ones from the stored partial sums,
// so each output still sees its products in ascending k. Weight panels are
// packed k-major into a bounded stack buffer.
//
// Traits V: kLanes, kRegs (vector registers), Reg, load, store, bcast, fma
// (a * b + c rounded once), kPack and pack (a kPack x kPack transpose).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "host_kernels/float/Unaligned.h"

namespace kalvex::fast {
namespace {
namespace tiles {

constexpr int kPanel = 16;           // output columns per packed panel
constexpr int kMaxRows = 6;          // rows per tile
constexpr int64_t kPackFloats = 8192;  // 32 KiB of packed weights on the stack

// Panels per call for a tile of mr rows: about a dozen accumulators' worth.
constexpr int panelsFor(int mr) { return mr >= 4 ? 1 : kMaxRows / mr; }

template <class V, int MR, int NP>
void micro(const float* a, int64_t lda, const float* panels, int64_t kc, float* out,
           int64_t ldo, int ncols, const float* init, int64_t ldi) {
  constexpr int L = V::kLanes;
  constexpr int NV = kPanel / L;
  constexpr int NA = NP * NV;
  using R = typename V::Reg;
  R acc[MR][NA];
  alignas(32) float tmp[L];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 24
    for (int v = 0; v < NA; ++v) {
      const int col = v * L;
      const float* src = init + r * ldi + col;
      if (col + L <= ncols) {
        acc[r][v] = V::load(src);
      } else {
        std::memset(tmp, 0, sizeof tmp);
        if (col < ncols) std::memcpy(tmp, src, sizeof(float) * (ncols - col));
        acc[r][v] = V::load(tmp);
      }
    }
  const int64_t pstride = kPanel * kc;  // floats from one packed panel to the next
  // Preloading the panel row saves broadcasts when registers allow it.
  constexpr bool kPreloadW = NA + 1 + MR * NA <= V::kRegs;
  for (int64_t k = 0; k < kc; ++k) {
    const float* wk = panels + k * kPanel;
    if constexpr (kPreloadW) {
      R w[NA];
#pragma GCC unroll 24
      for (int v = 0; v < NA; ++v) w[v] = V::load(wk + (v / NV) * pstride + (v % NV) * L);
#pragma GCC unroll 8
      for (int r = 0; r < MR; ++r) {
        const R b = V::bcast(a + r * lda + k);
#pragma GCC unroll 24
        for (int v = 0; v < NA; ++v) acc[r][v] = V::fma(b, w[v], acc[r][v]);
      }
    } else {
      R b[MR];
#pragma GCC unroll 8
      for (int r = 0; r < MR; ++r) b[r] = V::bcast(a + r * lda + k);
#pragma GCC unroll 24
      for (int v = 0; v < NA; ++v) {
        const R w = V::load(wk + (v / NV) * pstride + (v % NV) * L);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) acc[r][v] = V::fma(b[r], w, acc[r][v]);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 24
    for (int v = 0; v < NA; ++v) {
      const int col = v * L;
      float* dst = out + r * ldo + col;
      if (col + L <= ncols) {
        V::store(dst, acc[r][v]);
      } else if (col < ncols) {
        V::store(tmp, acc[r][v]);
        std::memcpy(dst, tmp, sizeof(float) * (ncols - col));
      }
    }
}

template <class V>
using MicroFn = void (*)(const float*, int64_t, const float*, int64_t, float*, int64_t, int,
                         const float*, int64_t);

template <class V, int MR, int... NP>
constexpr void fillRow(MicroFn<V> (&row)[kMaxRows], std::integer_sequence<int, NP...>) {
  ((row[NP] = &micro<V, MR, NP + 1>), ...);
}

template <class V>
struct MicroTable {
  MicroFn<V> fn[kMaxRows][kMaxRows] = {};
  constexpr MicroTable() {
    fillRow<V, 1>(fn[0], std::make_integer_sequence<int, panelsFor(1)>{});
    fillRow<V, 2>(fn[1], std::make_integer_sequence<int, panelsFor(2)>{});
    fillRow<V, 3>(fn[2], std::make_integer_sequence<int, panelsFor(3)>{});
    fillRow<V, 4>(fn[3], std::make_integer_sequence<int, panelsFor(4)>{});
    fillRow<V, 5>(fn[4], std::make_integer_sequence<int, panelsFor(5)>{});
    fillRow<V, 6>(fn[5], std::make_integer_sequence<int, panelsFor(6)>{});
  }
};

// Packs rows [0, cols) of W (rows of ldw floats, starting at column k0 of
// the block) for kc k values into dst[k][kPanel], zero beyond cols.
template <class V>
void packPanel(const float* w, int64_t ldw, int cols, int64_t kc, float* dst) {
  constexpr int B = V::kPack;
  int j0 = 0;
  for (; j0 + B <= cols; j0 += B) {
    int64_t k = 0;
    for (; k + B <= kc; k += B) V::pack(w + j0 * ldw + k, ldw, dst + k * kPanel + j0, kPanel);
    for (; k < kc; ++k)
      for (int j = j0; j < j0 + B; ++j) dst[k * kPanel + j] = loadF(w + j * ldw + k);
  }
  if (j0 == kPanel) return;
  for (int64_t k = 0; k < kc; ++k) {
    for (int j = j0; j < cols; ++j) dst[k * kPanel + j] = loadF(w + j * ldw + k);
    for (int j = cols; j < kPanel; ++j) dst[k * kPanel + j] = 0.0f;
  }
}

template <class V>
void matmul(const float* a, const float* w, const float* bias, float* out, int32_t rows,
            int32_t depth, int32_t columns) {
  static constexpr MicroTable<V> table;
  const int64_t M = rows, K = depth, N = columns;
  if (K <= 0) {
    for (int64_t r = 0; r < M; ++r) std::memcpy(out + r * N, bias, sizeof(float) * N);
    return;
  }
  // Few rows reuse a panel little: pack more columns over a shorter k block.
  const int64_t kcMax = M < kMaxRows ? 64 : 128;
  const int64_t ncMax = kPackFloats / kcMax;
  alignas(64) float packed[kPackFloats];
  for (int64_t k0 = 0; k0 < K; k0 += kcMax) {
    const int64_t kc = std::min(kcMax, K - k0);
    for (int64_t n0 = 0; n0 < N; n0 += ncMax) {
      const int64_t nc = std::min(ncMax, N - n0);
      const int npan = static_cast<int>((nc + kPanel - 1) / kPanel);
      for (int pn = 0; pn < npan; ++pn)
        packPanel<V>(w + (n0 + pn * kPanel) * K + k0, K,
                     static_cast<int>(std::min<int64_t>(kPanel, nc - pn * kPanel)), kc,
                     packed + pn * kPanel * kc);
      for (int64_t r0 = 0; r0 < M; r0 += kMaxRows) {
        const int mr = static_cast<int>(std::min<int64_t>(kMaxRows, M - r0));
        const int step = panelsFor(mr);
        for (int pn = 0; pn < npan; pn += step) {
          const int np = std::min(step, npan - pn);
          const int64_t col = n0 + pn * kPanel;
          const int ncols = static_cast<int>(std::min<int64_t>(np * kPanel, N - col));
          float* o = out + r0 * N + col;
          const float* init = k0 == 0 ? bias + col : o;
          table.fn[mr - 1][np - 1](a + r0 * K + k0, K, packed + pn * kPanel * kc, kc, o, N,
                                   ncols, init, k0 == 0 ? 0 : N);
        }
      }
    }
  }
}

}  // namespace tiles
}  // namespace
}  // namespace kalvex::fast
