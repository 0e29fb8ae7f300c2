// Distance kernels between two contiguous float32 vectors of n elements, and
// the matrix products every BLAS call of the engine goes through.
//
// The kernels run through the process's dispatch table (kernels/isa.h): the
// AVX2 variant where the CPU has it, NEON on AArch64, portable otherwise.
// Every path of one process uses the same table, so the sums below are the
// same floats wherever they are taken. The _scalar functions are plain
// left-to-right loops, kept as references for tests.
//
// The kernels (distances, dot products, squared norms) read rows of any
// alignment, so rows borrowed from a mapped file go straight in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/isa.h"
#include "kernels/metric.h"

namespace tarn {

// Squared Euclidean distance, sum of (a[i] - b[i])^2. No square root.
float l2_distance_scalar(const float* a, const float* b, std::size_t n);
inline float l2_distance(const float* a, const float* b, std::size_t n) {
    return detail::kernels().l2_distance(a, b, n);
}

// 1 - dot(a, b) / (|a| * |b|); exactly 1.0 when |a| * |b| < 1e-10.
float cosine_distance_scalar(const float* a, const float* b, std::size_t n);
inline float cosine_distance(const float* a, const float* b, std::size_t n) {
    return detail::kernels().cosine_distance(a, b, n);
}

namespace detail {

// out[j] = l2_distance(a[j], b, n) for j < 4, bit for bit: four
// independent accumulator chains hide the multiply-add latency that bounds a
// single call. (a - b)^2 and (b - a)^2 are the same float, so callers may
// pass the stored row as b and four queries as a.
inline void l2_distance_x4(const float* const a[4], const float* b, std::size_t n, float out[4]) {
    kernels().l2_distance_x4(a, b, n, out);
}

// Inner product sum of a[i] * b[i] in l2_distance's order: eight lanes, the
// same lane reduction, then the tail one product at a time. The ranking
// distance of the inner-product and cosine metrics is built from it, so
// every path that scores a pair goes through this one sum.
inline float dot(const float* a, const float* b, std::size_t n) { return kernels().dot(a, b, n); }
// out[j] = dot(a[j], b, n) for j < 4, bit for bit (products commute, so
// which side is the stored row does not matter).
inline void dot_x4(const float* const a[4], const float* b, std::size_t n, float out[4]) {
    kernels().dot_x4(a, b, n, out);
}
// out = x / |x| with the norm summed and the quotient taken in double, so
// the result does not depend on x's scale (no float overflow or underflow
// in the norm) and rounds once per element. A zero vector stays zero; a
// vector with an infinite or NaN element gives NaN elements where the
// arithmetic does (inf / inf, NaN / anything). out may alias x.
void normalize(const float* x, std::size_t n, float* out);
// The inner-product metrics' distance from a pair's dot product: -dot for
// IP (exact), 1 - dot for COSINE (over unit vectors). Not for L2.
inline float from_dot(Metric metric, float dot) { return metric == Metric::IP ? -dot : 1.0f - dot; }

// The distance of one pair under metric: l2_distance(a, b), or from_dot of
// dot(a, b).
inline float pair_distance(Metric metric, const float* a, const float* b, std::size_t dim) {
    return metric == Metric::L2 ? l2_distance(a, b, dim) : from_dot(metric, dot(a, b, dim));
}

// out[j] = pair_distance(metric, a[j], b, dim) for j < 4, bit for bit.
inline void pair_distance_x4(Metric metric, const float* const a[4], const float* b, std::size_t dim, float out[4]) {
    if (metric == Metric::L2) return l2_distance_x4(a, b, dim, out);
    dot_x4(a, b, dim, out);
    for (std::size_t t = 0; t < 4; ++t) out[t] = from_dot(metric, out[t]);
}

// Sum of x[i]^2 in eight lanes. Its rounding order differs from the distance
// kernels', so it serves error bounds and prefilters, never answers.
inline float squared_norm(const float* x, std::size_t n) { return kernels().squared_norm(x, n); }

// The Euclidean norm of x summed in double (four lanes, then the tail):
// every square is exact and the sum within about n * 2^-53 relative; no
// float overflow or underflow. For error bounds.
inline double norm_in_double(const float* x, std::size_t n) { return kernels().norm_in_double(x, n); }

// Coarse keys from inner products, in place: keys[l] = fma(-2, keys[l],
// norms[l]) for L2 (the squared distance less the query's own squared norm),
// -keys[l] otherwise. The fma is fused on AVX2 and AArch64 and rounded twice
// on the portable x86-64 path; every caller that compares keys uses this one
// function, so they agree.
inline void keys_from_products(bool l2, float* keys, const float* norms, std::size_t n) {
    kernels().keys_from_products(l2, keys, norms, n);
}

// The lowest-scoring centroid of one point, score_j = fma(-2, g[j],
// norms[j]) (rounded as keys_from_products rounds it): the first j with the
// strictly smallest score scanning up from 0, so ties keep the lower number
// and NaN never takes over (nor is a NaN at centroid 0 ever left). k >= 1.
inline std::uint32_t nearest_from_products(const float* g, const float* norms, std::size_t k) {
    return kernels().nearest_from_products(g, norms, k);
}

// out[i] = x[i] - c[i]: the residual of a vector against a centroid, the
// one rounding every caller (encoding, training, tables) must agree on.
void residual(const float* x, const float* c, std::size_t n, float* out);

// ---- matrix products --------------------------------------------------------
// Every BLAS call of the engine goes through these, so the library's entry
// points and its 32-bit size limits live in one place.

// True when v can be passed as a BLAS size or leading dimension.
bool blas_size_ok(std::size_t v);

// How a product treats its output. With zeroed the caller promises that
// every element of c the product covers already holds +0 or -0, and the
// product adds onto them (beta 1). The sums are the same floats, bit for bit
// except that a -0 sum may come out +0: the BLAS clears c itself for beta 0
// and then runs the same accumulating kernel. What it saves is that clearing
// pass, a full write of c before the kernel writes it again, which costs
// several per cent of a product whose output does not fit in cache. Callers
// that read each output tile once clear it again while it is still in cache.
enum class ProductOutput { overwrite, zeroed };

// Outputs above this many floats (2 MiB, about one core's second-level
// cache) no longer stay cached between a product and the next; below it the
// library's own clearing is cheaper than clearing row by row.
constexpr std::size_t kUncachedProductFloats = std::size_t{1} << 19;

// p[0 .. n) set to +0 in place: for rows of a product's output that were
// just read and are still in cache, far cheaper than a memset call per row.
void clear_floats(float* p, std::size_t n);

// c (rows x cols, leading dimension ldc) = a (rows x depth, leading
// dimension lda) times b (cols x depth, leading dimension ldb) transposed,
// written over c or added onto its zeros (see ProductOutput).
// Throws std::invalid_argument "matrix product: size exceeds the 32-bit BLAS
// limit" when any size or leading dimension does not fit; does nothing for
// an empty product.
void product_nt(const float* a, std::size_t rows, std::size_t lda, const float* b, std::size_t cols,
                std::size_t ldb, std::size_t depth, float* c, std::size_t ldc,
                ProductOutput output = ProductOutput::overwrite);

// While any instance lives, the BLAS library runs each call on its caller's
// thread alone, so products issued from the engine's own worker threads do
// not each start a full team of BLAS threads on the same cores. Process-wide
// and counted: the first instance saves the library's thread count, the last
// one restores it. Without an OpenBLAS thread control in the process it does
// nothing. Results do not change: the library splits products by output
// blocks, never along the summed dimension.
class SerialBlas {
public:
    SerialBlas();
    ~SerialBlas();
    SerialBlas(const SerialBlas&) = delete;
    SerialBlas& operator=(const SerialBlas&) = delete;
};

}  // namespace detail
}  // namespace tarn
