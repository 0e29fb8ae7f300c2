// Shared pieces of the per-instruction-set kernel sources (kernels/isa/*.cpp,
// each compiled once per variant, see kernels/isa.h): the variant's
// namespace, the fixed lane reduction every sum uses, and the portable
// variant's multiply-add. Pure functions.
//
// Every source here defines its kernels inside TARN_ISA_BEGIN / TARN_ISA_END,
// namespace tarn::detail::<variant>, so the variants of one kernel coexist in
// one binary. The build defines exactly one of TARN_ISA_AVX2, TARN_ISA_NEON
// or TARN_ISA_PORTABLE for each compilation.
#pragma once

#include <cmath>
#include <cstddef>

#if defined(TARN_ISA_AVX2)
#include <immintrin.h>
#define TARN_ISA_NS avx2
#elif defined(TARN_ISA_NEON)
#include <arm_neon.h>
#define TARN_ISA_NS neon
#elif defined(TARN_ISA_PORTABLE)
#define TARN_ISA_NS portable
#else
#error "kernels/isa sources are compiled with one of TARN_ISA_AVX2, TARN_ISA_NEON or TARN_ISA_PORTABLE"
#endif

#define TARN_ISA_BEGIN namespace tarn::detail::TARN_ISA_NS {
#define TARN_ISA_END }

namespace tarn::detail::TARN_ISA_NS {

// Lanes of the vector kernels: every sum of a vector kernel is eight partial
// sums, lane i taking elements i, i + 8, i + 16, ..., reduced as below.
constexpr std::size_t kLanes = 8;

// The eight lanes summed in a fixed order: (L0+L4, L1+L5, L2+L6, L3+L7),
// then (M0+M1) + (M2+M3), so results do not depend on the compiler's choices.
inline float reduce8(const float l[8]) {
    const float m0 = l[0] + l[4], m1 = l[1] + l[5], m2 = l[2] + l[6], m3 = l[3] + l[7];
    return (m0 + m1) + (m2 + m3);
}

#if defined(TARN_ISA_AVX2)
inline float reduce8(__m256 v) {
    const __m128 m = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 h = _mm_hadd_ps(m, m);  // [M0+M1, M2+M3, ...]
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}
#endif

// Whether madd below is fused.
#if defined(__FMA__) || defined(__aarch64__) || defined(FP_FAST_FMAF)
constexpr bool kFusedMadd = true;
#else
constexpr bool kFusedMadd = false;
#endif

// a * b + c. Fused where the target has the instruction (then the same float
// as the AVX2 kernels' fused lanes); rounded twice on plain x86-64, where
// std::fma would be a slow library call.
inline float madd(float a, float b, float c) {
#if defined(__FMA__) || defined(__aarch64__) || defined(FP_FAST_FMAF)
    return std::fma(a, b, c);
#else
    return a * b + c;
#endif
}

inline double madd(double a, double b, double c) {
#if defined(__FMA__) || defined(__aarch64__) || defined(FP_FAST_FMA)
    return std::fma(a, b, c);
#else
    return a * b + c;
#endif
}

}  // namespace tarn::detail::TARN_ISA_NS
