#pragma once
// The blocked matrix product shared by the SIMD units. Each unit includes it
// once with its own vector traits; everything here has internal linkage so the
// AVX-512, AVX2 and NEON instantiations never meet the portable code at link
// time.
//
// out[r][n] = bias[n], then acc = fma(a[r][k], w[n][k], acc) for k ascending,
// exactly as the reference. Vectors run across the output columns of a weight
// panel (V::kPanel columns); a tile of up to 6 rows shares each panel. K is
// cut into blocks: the first block starts from the bias, later ones from the
// stored partial sums, so each output still sees its products in ascending k.
// Weight panels are packed k-major into a bounded stack buffer, 64 columns of
// one depth block.
//
// Traits V: kLanes, kRegs (vector registers), kPanel, kDepth (k values per
// block when the rows fill a tile), Reg, load, store,
// loadPart and storePart (the first n < kLanes lanes), bcast, fma (a * b + c
// rounded once), kPack and pack (a kPack x kPack transpose).

#include <cstdint>
#include <cstring>
#include <utility>

#include "host_kernels/float/Unaligned.h"

namespace kalvex::fast {
namespace {
namespace tiles {

// Local, not std::min: an inline function shared with the portable code could
// leave the linker a copy built for this unit's instruction set.
template <class T>
constexpr T least(T a, T b) {
  return b < a ? b : a;
}

constexpr int kMaxRows = 6;  // rows per tile

// Panels per call for a tile of mr rows: about a dozen accumulators' worth.
constexpr int panelsFor(int mr) { return mr >= 4 ? 1 : kMaxRows / mr; }

// MR rows by NA vectors of columns: whole panels, or fewer vectors than one
// panel holds for the narrow last panel of a matrix.
template <class V, int MR, int NA>
void micro(const float* a, int64_t lda, const float* panels, int64_t kc, float* out,
           int64_t ldo, int ncols, const float* init, int64_t ldi) {
  constexpr int L = V::kLanes;
  constexpr int NV = V::kPanel / L;
  using R = typename V::Reg;
  R acc[MR][NA];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 24
    for (int v = 0; v < NA; ++v) {
      const int col = v * L;
      const float* src = init + r * ldi + col;
      acc[r][v] = col + L <= ncols ? V::load(src) : V::loadPart(src, ncols - col);
    }
  const int64_t pstride = V::kPanel * kc;  // floats from one packed panel to the next
  // Preloading the panel row saves broadcasts when registers allow it.
  constexpr bool kPreloadW = NA + 1 + MR * NA <= V::kRegs;
  for (int64_t k = 0; k < kc; ++k) {
    const float* wk = panels + k * V::kPanel;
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
      if (col + L <= ncols)
        V::store(dst, acc[r][v]);
      else if (col < ncols)
        V::storePart(dst, acc[r][v], ncols - col);
    }
}

template <class V>
using MicroFn = void (*)(const float*, int64_t, const float*, int64_t, float*, int64_t, int,
                         const float*, int64_t);

// The micro kernels by rows and vectors: entry [mr - 1][na - 1] for na below
// one panel's vectors or a whole number of panels (up to panelsFor(mr)).
template <class V>
struct MicroTable {
  static constexpr int NV = V::kPanel / V::kLanes;
  static constexpr int kMaxVectors = kMaxRows * NV;
  MicroFn<V> fn[kMaxRows][kMaxVectors] = {};

  template <int MR, int NA>
  static constexpr MicroFn<V> entry() {
    if constexpr (NA < NV || (NA % NV == 0 && NA / NV <= panelsFor(MR)))
      return &micro<V, MR, NA>;
    else
      return nullptr;
  }
  template <int MR, int... I>
  constexpr void fillRow(std::integer_sequence<int, I...>) {
    ((fn[MR - 1][I] = entry<MR, I + 1>()), ...);
  }
  constexpr MicroTable() {
    fillRow<1>(std::make_integer_sequence<int, kMaxVectors>{});
    fillRow<2>(std::make_integer_sequence<int, kMaxVectors>{});
    fillRow<3>(std::make_integer_sequence<int, kMaxVectors>{});
    fillRow<4>(std::make_integer_sequence<int, kMaxVectors>{});
    fillRow<5>(std::make_integer_sequence<int, kMaxVectors>{});
    fillRow<6>(std::make_integer_sequence<int, kMaxVectors>{});
  }
};

// Packs rows [0, cols) of W (rows of ldw floats, starting at column k0 of
// the block) for kc k values into dst[k][kPanel], zero beyond cols.
template <class V>
void packPanel(const float* w, int64_t ldw, int cols, int64_t kc, float* dst) {
  constexpr int B = V::kPack;
  constexpr int P = V::kPanel;
  int j0 = 0;
  for (; j0 + B <= cols; j0 += B) {
    int64_t k = 0;
    for (; k + B <= kc; k += B) V::pack(w + j0 * ldw + k, ldw, dst + k * P + j0, P);
    for (; k < kc; ++k)
      for (int j = j0; j < j0 + B; ++j) dst[k * P + j] = loadF(w + j * ldw + k);
  }
  if (j0 == P) return;
  for (int64_t k = 0; k < kc; ++k) {
    for (int j = j0; j < cols; ++j) dst[k * P + j] = loadF(w + j * ldw + k);
    for (int j = cols; j < P; ++j) dst[k * P + j] = 0.0f;
  }
}

template <class V>
void matmul(const float* a, const float* w, const float* bias, float* out, int32_t rows,
            int32_t depth, int32_t columns) {
  static constexpr MicroTable<V> table;
  constexpr int P = V::kPanel, L = V::kLanes, NV = P / L;
  const int64_t M = rows, K = depth, N = columns;
  if (K <= 0) {
    for (int64_t r = 0; r < M; ++r) std::memcpy(out + r * N, bias, sizeof(float) * N);
    return;
  }
  constexpr int64_t kPackFloats = 64 * V::kDepth;
  // Few rows reuse a panel little: pack more columns over a shorter k block.
  const int64_t kcMax = M < kMaxRows ? 64 : V::kDepth;
  const int64_t ncMax = kPackFloats / kcMax / P * P;
  alignas(64) float packed[kPackFloats];
  for (int64_t k0 = 0; k0 < K; k0 += kcMax) {
    const int64_t kc = least(kcMax, K - k0);
    for (int64_t n0 = 0; n0 < N; n0 += ncMax) {
      const int64_t nc = least(ncMax, N - n0);
      const int npan = static_cast<int>((nc + P - 1) / P);
      for (int pn = 0; pn < npan; ++pn)
        packPanel<V>(w + (n0 + pn * P) * K + k0, K,
                     static_cast<int>(least<int64_t>(P, nc - pn * P)), kc,
                     packed + pn * P * kc);
      for (int64_t r0 = 0; r0 < M; r0 += kMaxRows) {
        const int mr = static_cast<int>(least<int64_t>(kMaxRows, M - r0));
        const int step = panelsFor(mr);
        const float* ar = a + r0 * K + k0;
        // The next tile's partial sums come from far caches: ask for them now.
        if (k0 > 0 && r0 + kMaxRows < M)
          for (int r = 0; r < kMaxRows && r0 + kMaxRows + r < M; ++r)
            for (int64_t c = 0; c < nc; c += 16)
              __builtin_prefetch(out + (r0 + kMaxRows + r) * N + n0 + c);
        auto call = [&](int pn, int na, int ncols) {
          const int64_t col = n0 + pn * P;
          float* o = out + r0 * N + col;
          const float* init = k0 == 0 ? bias + col : o;
          table.fn[mr - 1][na - 1](ar, K, packed + pn * P * kc, kc, o, N, ncols, init,
                                   k0 == 0 ? 0 : N);
        };
        for (int pn = 0; pn < npan; pn += step) {
          const int np = least(step, npan - pn);
          const int ncols = static_cast<int>(least<int64_t>(np * P, N - (n0 + pn * P)));
          const int nv = (ncols + L - 1) / L;
          if (nv < NV || nv % NV == 0) {
            call(pn, nv, ncols);
          } else {
            // Whole panels, then the narrow last one on its own.
            const int whole = nv / NV;
            call(pn, whole * NV, whole * P);
            call(pn + whole, nv % NV, ncols - whole * P);
          }
        }
      }
    }
  }
}

}  // namespace tiles
}  // namespace
}  // namespace kalvex::fast
