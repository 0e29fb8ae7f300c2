// The list-at-a-time PQ scanning kernels declared in pq_scan.h: code
// scoring (four codes per pass), the code transpose for the multi-query
// kernel, and the eight-table interleaved scoring, Precomputed-mode table
// build and table interleave. Each keeps the summation order its declaration
// states.
#include "kernels/pq_scan.h"

#include <algorithm>

#include <immintrin.h>

namespace tarn::detail {
namespace {

// Eight rows of eight floats transposed in registers: r[i][t] becomes r[t][i].
inline void transpose8(__m256 r[8]) {
    __m256 t[8], u[8];
    for (std::size_t i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (std::size_t h = 0; h < 2; ++h) {
        u[4 * h] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0x44);
        u[4 * h + 1] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0xEE);
        u[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0x44);
        u[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0xEE);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2f128_ps(u[i], u[4 + i], 0x20);
        r[4 + i] = _mm256_permute2f128_ps(u[i], u[4 + i], 0x31);
    }
}

}  // namespace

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
    for (std::size_t s = 0; s < M; ++s) {
        std::uint8_t* dst = out + s * stride;
        for (std::size_t i = e; i < n; ++i) dst[i] = codes[i * M + s];
        std::fill(dst + n, dst + stride, std::uint8_t{0});
    }
}

void score_codes_x8(const float* tables, std::size_t K, const std::uint8_t* codes, std::size_t n, std::size_t M,
                    float* const* out, std::size_t lanes) {
    const std::size_t K8 = K * 8;
    std::size_t e = 0;
    for (; e + 8 <= n; e += 8) {
        __m256 acc[8];
        for (std::size_t i = 0; i < 8; ++i) acc[i] = _mm256_setzero_ps();
        const std::uint8_t* c = codes + e * M;
        const float* row = tables;
        for (std::size_t s = 0; s < M; ++s, row += K8)
            for (std::size_t i = 0; i < 8; ++i)
                acc[i] = _mm256_add_ps(acc[i], _mm256_loadu_ps(row + std::size_t{c[i * M + s]} * 8));
        transpose8(acc);
        for (std::size_t r = 0; r < lanes; ++r) _mm256_storeu_ps(out[r] + e, acc[r]);
    }
    for (; e < n; ++e) {
        __m256 acc = _mm256_setzero_ps();
        const std::uint8_t* c = codes + e * M;
        const float* row = tables;
        for (std::size_t s = 0; s < M; ++s, row += K8)
            acc = _mm256_add_ps(acc, _mm256_loadu_ps(row + std::size_t{c[s]} * 8));
        alignas(32) float lane[8];
        _mm256_store_ps(lane, acc);
        for (std::size_t r = 0; r < lanes; ++r) out[r][e] = lane[r];
    }
}

void precomputed_tables_x8(const float* const* inner, const float* block, const float* coarse, std::size_t M,
                           std::size_t K, float* out) {
    __m256 lift[4];  // subspace 0's coarse terms: table r low, table r + 4 high
    for (std::size_t r = 0; r < 4; ++r)
        lift[r] = _mm256_setr_m128(_mm_set1_ps(coarse[r]), _mm_set1_ps(coarse[r + 4]));
    for (std::size_t s = 0; s < M; ++s) {
        std::size_t c = 0;
        for (; c + 4 <= K; c += 4) {
            const std::size_t at = s * K + c;
            const __m128 b4 = _mm_loadu_ps(block + at);
            const __m256 b = _mm256_setr_m128(b4, b4);
            __m256 v[4];
            for (std::size_t r = 0; r < 4; ++r) {
                v[r] = _mm256_add_ps(_mm256_setr_m128(_mm_loadu_ps(inner[r] + at), _mm_loadu_ps(inner[r + 4] + at)), b);
                if (s == 0) v[r] = _mm256_add_ps(v[r], lift[r]);
            }
            // Within each half: v[r][i] becomes v[i][r], centroid c + i.
            const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
            const __m256 t1 = _mm256_unpackhi_ps(v[0], v[1]);
            const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]);
            const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
            _mm256_storeu_ps(out + at * 8, _mm256_shuffle_ps(t0, t2, 0x44));
            _mm256_storeu_ps(out + (at + 1) * 8, _mm256_shuffle_ps(t0, t2, 0xEE));
            _mm256_storeu_ps(out + (at + 2) * 8, _mm256_shuffle_ps(t1, t3, 0x44));
            _mm256_storeu_ps(out + (at + 3) * 8, _mm256_shuffle_ps(t1, t3, 0xEE));
        }
        for (; c < K; ++c) {
            const std::size_t at = s * K + c;
            for (std::size_t r = 0; r < 8; ++r) {
                float t = inner[r][at] + block[at];
                if (s == 0) t += coarse[r];
                out[at * 8 + r] = t;
            }
        }
    }
}

void interleave_tables_x8(const float* const* tables, std::size_t M, std::size_t K, float* out) {
    const std::size_t MK = M * K;
    std::size_t at = 0;
    // Eight entries of the eight tables per step: row r of the block is table
    // r's entries, transposed so row t holds entry at + t of every table.
    for (; at + 8 <= MK; at += 8) {
        __m256 r[8];
        for (std::size_t i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(tables[i] + at);
        transpose8(r);
        for (std::size_t t = 0; t < 8; ++t) _mm256_storeu_ps(out + (at + t) * 8, r[t]);
    }
    for (; at < MK; ++at)
        for (std::size_t i = 0; i < 8; ++i) out[at * 8 + i] = tables[i][at];
}

}  // namespace tarn::detail
