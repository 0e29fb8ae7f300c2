// Distance kernels between two contiguous float32 vectors of n elements.
//
// Every engine caller uses the _avx2 variants directly: the engine is built for
// x86-64 processors with AVX2 and FMA and performs no run-time feature test.
// The _scalar variants are always built (reference and tests); the _neon entry
// points forward to the scalar ones where NEON is unavailable.
#pragma once

#include <cstddef>

namespace tarn {

// Squared Euclidean distance, sum of (a[i] - b[i])^2. No square root.
float l2_distance_scalar(const float* a, const float* b, std::size_t n);
float l2_distance_avx2(const float* a, const float* b, std::size_t n);
float l2_distance_neon(const float* a, const float* b, std::size_t n);

// 1 - dot(a, b) / (|a| * |b|); exactly 1.0 when |a| * |b| < 1e-10.
float cosine_distance_scalar(const float* a, const float* b, std::size_t n);
float cosine_distance_avx2(const float* a, const float* b, std::size_t n);
float cosine_distance_neon(const float* a, const float* b, std::size_t n);

namespace detail {

// out[j] = l2_distance_avx2(a[j], b, n) for j < 4, bit for bit: four
// independent accumulator chains hide the FMA latency that bounds a single
// call. (a - b)^2 and (b - a)^2 are the same float, so callers may pass the
// stored row as b and four queries as a.
void l2_distance_avx2_x4(const float* const a[4], const float* b, std::size_t n, float out[4]);

}  // namespace detail
}  // namespace tarn
