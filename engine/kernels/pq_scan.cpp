// The PQ scanning kernels of pq_scan.h that need no dispatch: code scoring
// (four codes per pass, plain additions) and the code transpose (SSE2, part
// of every x86-64 processor; byte by byte elsewhere). The eight-table and
// multi-query kernels are in kernels/isa/pq_scan.cpp.
#include "kernels/pq_scan.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarn::detail {

void score_codes(const float* const* rows, const std::uint8_t* codes, std::size_t n, std::size_t M, float* out) {
    std::size_t e = 0;
    for (; e + 4 <= n; e += 4) {
        const std::uint8_t* c0 = codes + e * M;
        const std::uint8_t* c1 = c0 + M;
        const std::uint8_t* c2 = c1 + M;
        const std::uint8_t* c3 = c2 + M;
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        for (std::size_t s = 0; s < M; ++s) {
            const float* row = rows[s];
            s0 += row[c0[s]];
            s1 += row[c1[s]];
            s2 += row[c2[s]];
            s3 += row[c3[s]];
        }
        out[e] = s0;
        out[e + 1] = s1;
        out[e + 2] = s2;
        out[e + 3] = s3;
    }
    for (; e < n; ++e) {
        const std::uint8_t* c = codes + e * M;
        float s0 = 0.0f;
        for (std::size_t s = 0; s < M; ++s) s0 += rows[s][c[s]];
        out[e] = s0;
    }
}

void transpose_codes(const std::uint8_t* codes, std::size_t n, std::size_t M, std::size_t stride,
                     std::uint8_t* out) {
    std::size_t e = 0;
#if defined(__SSE2__)
    for (; e + 16 <= n; e += 16) {
        std::size_t s = 0;
        for (; s + 16 <= M; s += 16) {
            __m128i r[16];
            for (std::size_t i = 0; i < 16; ++i)
                r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + (e + i) * M + s));
            // Each round interleaves pairs of registers at twice the width of
            // the last; afterwards register i holds subspace s + rev(i) of
            // entries e .. e + 15 in order (rev: the four bits of i reversed).
            __m128i t[16];
            for (std::size_t i = 0; i < 8; ++i) {
                t[2 * i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
                t[2 * i + 1] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
            }
            for (std::size_t i = 0; i < 4; ++i)
                for (std::size_t h = 0; h < 2; ++h) {
                    r[4 * i + h] = _mm_unpacklo_epi16(t[4 * i + h], t[4 * i + 2 + h]);
                    r[4 * i + 2 + h] = _mm_unpackhi_epi16(t[4 * i + h], t[4 * i + 2 + h]);
                }
            for (std::size_t i = 0; i < 2; ++i)
                for (std::size_t h = 0; h < 4; ++h) {
                    t[8 * i + h] = _mm_unpacklo_epi32(r[8 * i + h], r[8 * i + 4 + h]);
                    t[8 * i + 4 + h] = _mm_unpackhi_epi32(r[8 * i + h], r[8 * i + 4 + h]);
                }
            for (std::size_t h = 0; h < 8; ++h) {
                r[h] = _mm_unpacklo_epi64(t[h], t[8 + h]);
                r[8 + h] = _mm_unpackhi_epi64(t[h], t[8 + h]);
            }
            constexpr std::size_t rev[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
            for (std::size_t i = 0; i < 16; ++i)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (s + rev[i]) * stride + e), r[i]);
        }
        for (; s < M; ++s)
            for (std::size_t i = 0; i < 16; ++i) out[s * stride + e + i] = codes[(e + i) * M + s];
    }
#endif
    for (std::size_t s = 0; s < M; ++s) {
        std::uint8_t* dst = out + s * stride;
        for (std::size_t i = e; i < n; ++i) dst[i] = codes[i * M + s];
        std::fill(dst + n, dst + stride, std::uint8_t{0});
    }
}

}  // namespace tarn::detail
