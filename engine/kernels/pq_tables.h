// The product quantizer's per-query tables and its encoder's nearest
// centroid search, the arithmetic behind PQCodebook (quant/pq_codebook.h),
// run through the dispatch table (kernels/isa.h). Stateless; any number may
// run at once.
//
// Layouts: a codebook of M subspaces of K centroids of S floats. by_dim is
// its by-dimension copy (subspace m's coordinate d of centroid j at
// m * K * S + d * K + j); centroids the row-major one (m * K + j) * S + d.
// A table holds M * K floats, entry (m, j) at m * K + j.
//
// Every table entry starts at 0 and adds one term per coordinate d = 0 ..
// S - 1 in order, so an entry is the same float whichever loop, batch size
// or lane computes it:
//   adc        diff = v[d] - c, then fma(diff, diff, acc): squared distance;
//   inner      fma(-2 * v[d], c, acc): -2 <v, c>;
//   list_term  fma(c, 2 * v[d] + c, acc): 2 <v, c> + |c|^2.
// The multiply-adds are fused on AVX2 and AArch64 and rounded twice on the
// portable x86-64 path (see kernels/isa.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/isa.h"

namespace tarn::detail {

enum class PqTable : int { adc = 0, inner = 1, list_term = 2 };

// The tables of kind for count (1 or 2) vectors v[r] (M * S floats each)
// into out[r] (M * K floats each); each centroid is read once for all.
inline void pq_tables(PqTable kind, const float* by_dim, std::size_t M, std::size_t K, std::size_t S,
                      const float* const* v, float* const* out, std::size_t count) {
    kernels().pq_tables(static_cast<int>(kind), by_dim, M, K, S, v, out, count);
}

// The adc tables of eight vectors at once, lane by lane bit for bit the
// single ones: x_t holds coordinate d of vector r at d * 8 + r (M * S * 8
// floats); entry (m, j) of vector r goes to out[(m * K + j) * 8 + r].
inline void pq_adc_tables_x8(const float* centroids, const float* x_t, std::size_t M, std::size_t K, std::size_t S,
                             float* out) {
    kernels().pq_adc_tables_x8(centroids, x_t, M, K, S, out);
}

// The code of one subspace slice v (S floats) against one subspace's
// by-dimension centroids cb (entry d * K + j): the lowest centroid number at
// the minimum of the adc entries that are not NaN, or 0 when entry 0 is NaN
// or no entry is below +inf.
inline std::uint8_t pq_encode_slice(const float* v, const float* cb, std::size_t K, std::size_t S) {
    return kernels().pq_encode_slice(v, cb, K, S);
}

}  // namespace tarn::detail
