/*
 * Computes squared Euclidean distance and cosine distance between float vectors. Each comes as a
 * scalar loop and as an AVX2 loop that takes eight floats per step with unaligned loads, then
 * finishes the remainder one float at a time. The neon entry points return the scalar results.
 * Cosine distance is one minus the cosine similarity, so it runs from 0 for the same direction to
 * 2 for opposite ones.
 */
#include "distance.h"

#include <cmath>
#include <immintrin.h>

namespace tarn {
namespace {

// Lane order of the reduction is fixed: (L0+L4, L1+L5, L2+L6, L3+L7), then
// (M0+M1) + (M2+M3), so results do not depend on the compiler's choices.
inline float reduce8(__m256 v) {
    const __m128 m = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 h = _mm_hadd_ps(m, m);  // [M0+M1, M2+M3, ...]
    // movehdup copies M2+M3 into lane 0, so the scalar add yields (M0+M1)+(M2+M3).
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}

inline float cosine_finish(float dot, float aa, float bb) {
    const float denom = std::sqrt(aa) * std::sqrt(bb);
    // A zero or near-zero vector has no direction, so such pairs get distance 1, as if orthogonal.
    // By comparison, a=(1,0) and b=(0,1) also give 1 - 0/1 = 1.
    if (denom < 1e-10f) return 1.0f;
    return 1.0f - dot / denom;
}

}  // namespace

float l2_distance_scalar(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

float l2_distance_avx2(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float s = 0.0f;
    // Below eight floats the vector loop is skipped. For n = 19 it covers floats 0..15, and the
    // tail loop covers 16..18. The lane-wise sums add in a different order from the scalar loop,
    // so results may differ in the last bits.
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
            acc = _mm256_fmadd_ps(d, d, acc);
        }
        s = reduce8(acc);
    }
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

namespace detail {

// Computes distances from four rows to one query, loading each block of b once for all four. Each
// row follows the same order of operations as l2_distance_avx2.
void l2_distance_avx2_x4(const float* const a[4], const float* b, std::size_t n, float out[4]) {
    const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
    std::size_t i = 0;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    if (n >= 8) {
        __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps();
        __m256 c2 = _mm256_setzero_ps(), c3 = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 vb = _mm256_loadu_ps(b + i);
            const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a0 + i), vb);
            const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a1 + i), vb);
            const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a2 + i), vb);
            const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a3 + i), vb);
            c0 = _mm256_fmadd_ps(d0, d0, c0);
            c1 = _mm256_fmadd_ps(d1, d1, c1);
            c2 = _mm256_fmadd_ps(d2, d2, c2);
            c3 = _mm256_fmadd_ps(d3, d3, c3);
        }
        s0 = reduce8(c0);
        s1 = reduce8(c1);
        s2 = reduce8(c2);
        s3 = reduce8(c3);
    }
    for (; i < n; ++i) {
        const float d0 = a0[i] - b[i], d1 = a1[i] - b[i], d2 = a2[i] - b[i], d3 = a3[i] - b[i];
        s0 = s0 + d0 * d0;
        s1 = s1 + d1 * d1;
        s2 = s2 + d2 * d2;
        s3 = s3 + d3 * d3;
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
}

}  // namespace detail

float l2_distance_neon(const float* a, const float* b, std::size_t n) {
    return l2_distance_scalar(a, b, n);
}

float cosine_distance_scalar(const float* a, const float* b, std::size_t n) {
    float dot = 0.0f, aa = 0.0f, bb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return cosine_finish(dot, aa, bb);
}

float cosine_distance_avx2(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float dot = 0.0f, aa = 0.0f, bb = 0.0f;
    if (n >= 8) {
        __m256 vd = _mm256_setzero_ps(), va = _mm256_setzero_ps(), vb = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 x = _mm256_loadu_ps(a + i);
            const __m256 y = _mm256_loadu_ps(b + i);
            vd = _mm256_fmadd_ps(x, y, vd);
            va = _mm256_fmadd_ps(x, x, va);
            vb = _mm256_fmadd_ps(y, y, vb);
        }
        dot = reduce8(vd);
        aa = reduce8(va);
        bb = reduce8(vb);
    }
    for (; i < n; ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return cosine_finish(dot, aa, bb);
}

float cosine_distance_neon(const float* a, const float* b, std::size_t n) {
    return cosine_distance_scalar(a, b, n);
}

}  // namespace tarn
