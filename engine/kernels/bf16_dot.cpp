#include "kernels/bf16_dot.h"

#include <immintrin.h>

#include "kernels/lanes.h"

namespace tarn::detail {

std::uint16_t to_bf16(float x) {
    const auto u = std::bit_cast<std::uint32_t>(x);
    // A NaN keeps its sign and becomes quiet, so no payload in the dropped
    // half can turn it into an infinity.
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((u >> 16) | 0x0040u);
    // Round half to even on the dropped 16 bits; a carry into the exponent
    // is the correct rounding (up to the next binade, or to infinity).
    return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

void bf16_split_query(const float* q, std::size_t dim, float* even, float* odd) {
    const std::size_t half = bf16_padded(dim) / 2;
    for (std::size_t i = 0; i < half; ++i) {
        even[i] = 2 * i < dim ? q[2 * i] : 0.0f;
        odd[i] = 2 * i + 1 < dim ? q[2 * i + 1] : 0.0f;
    }
}

void bf16_dot_rows(const float* even, const float* odd, const std::uint16_t* rows, std::size_t n,
                   std::size_t padded, float* out) {
    // Each 32-bit word of a row holds elements 2w (low half) and 2w + 1
    // (high half): masking the low half off gives the odd element as a
    // float, shifting left by 16 the even one.
    const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
    const auto widen = [&](const std::uint16_t* p, __m256& lo, __m256& hi) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        lo = _mm256_castsi256_ps(_mm256_slli_epi32(v, 16));
        hi = _mm256_castsi256_ps(_mm256_and_si256(v, high));
    };
    std::size_t r = 0;
    for (; r + 4 <= n; r += 4) {
        const std::uint16_t* b0 = rows + r * padded;
        const std::uint16_t* b1 = b0 + padded;
        const std::uint16_t* b2 = b1 + padded;
        const std::uint16_t* b3 = b2 + padded;
        // Two sums per row (even and odd elements), eight chains in all:
        // enough to keep both FMA ports busy through their latency.
        __m256 e0 = _mm256_setzero_ps(), o0 = _mm256_setzero_ps(), e1 = _mm256_setzero_ps(), o1 = _mm256_setzero_ps();
        __m256 e2 = _mm256_setzero_ps(), o2 = _mm256_setzero_ps(), e3 = _mm256_setzero_ps(), o3 = _mm256_setzero_ps();
        for (std::size_t i = 0; i < padded; i += kBf16Block) {
            const __m256 qe = _mm256_loadu_ps(even + i / 2);
            const __m256 qo = _mm256_loadu_ps(odd + i / 2);
            __m256 lo, hi;
            widen(b0 + i, lo, hi);
            e0 = _mm256_fmadd_ps(qe, lo, e0);
            o0 = _mm256_fmadd_ps(qo, hi, o0);
            widen(b1 + i, lo, hi);
            e1 = _mm256_fmadd_ps(qe, lo, e1);
            o1 = _mm256_fmadd_ps(qo, hi, o1);
            widen(b2 + i, lo, hi);
            e2 = _mm256_fmadd_ps(qe, lo, e2);
            o2 = _mm256_fmadd_ps(qo, hi, o2);
            widen(b3 + i, lo, hi);
            e3 = _mm256_fmadd_ps(qe, lo, e3);
            o3 = _mm256_fmadd_ps(qo, hi, o3);
        }
        out[r] = reduce8(_mm256_add_ps(e0, o0));
        out[r + 1] = reduce8(_mm256_add_ps(e1, o1));
        out[r + 2] = reduce8(_mm256_add_ps(e2, o2));
        out[r + 3] = reduce8(_mm256_add_ps(e3, o3));
    }
    for (; r < n; ++r) {
        const std::uint16_t* b = rows + r * padded;
        __m256 e = _mm256_setzero_ps(), o = _mm256_setzero_ps();
        for (std::size_t i = 0; i < padded; i += kBf16Block) {
            __m256 lo, hi;
            widen(b + i, lo, hi);
            e = _mm256_fmadd_ps(_mm256_loadu_ps(even + i / 2), lo, e);
            o = _mm256_fmadd_ps(_mm256_loadu_ps(odd + i / 2), hi, o);
        }
        out[r] = reduce8(_mm256_add_ps(e, o));
    }
}

}  // namespace tarn::detail
