// bf16 row products in one instruction set (contract in kernels/bf16_dot.h).
// Two sums per row, over the even and the odd elements, each in eight lanes,
// added lane by lane and reduced as reduce8 reduces.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "kernels/bf16_dot.h"
#include "kernels/isa/kernels.h"

TARN_ISA_BEGIN

#if defined(TARN_ISA_AVX2)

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

#else

void bf16_dot_rows(const float* even, const float* odd, const std::uint16_t* rows, std::size_t n,
                   std::size_t padded, float* out) {
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint16_t* b = rows + r * padded;
        float e[8] = {}, o[8] = {};
        for (std::size_t i = 0; i < padded; i += kBf16Block) {
            // Lane l holds elements i + 2l (even) and i + 2l + 1 (odd).
            for (std::size_t l = 0; l < 8; ++l) {
                e[l] = madd(even[i / 2 + l], from_bf16(b[i + 2 * l]), e[l]);
                o[l] = madd(odd[i / 2 + l], from_bf16(b[i + 2 * l + 1]), o[l]);
            }
        }
        float sum[8];
        for (std::size_t l = 0; l < 8; ++l) sum[l] = e[l] + o[l];
        out[r] = reduce8(sum);
    }
}

#endif

TARN_ISA_END
