// Centroid scores from inner products, in one instruction set (see
// kernels/distance.h for the contracts): the coarse probe keys and the
// k-means assignment both rank centroid j of a point by
// fma(-2, g[j], norms[j]) (g[j] the point's product with centroid j), the
// L2 distance less the point's own squared norm.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kernels/isa/kernels.h"

TARN_ISA_BEGIN

void keys_from_products(bool l2, float* keys, const float* norms, std::size_t n) {
    std::size_t l = 0;
#if defined(TARN_ISA_AVX2)
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (; l + 8 <= n; l += 8) {
        const __m256 p = _mm256_loadu_ps(keys + l);
        _mm256_storeu_ps(keys + l, l2 ? _mm256_fmadd_ps(_mm256_set1_ps(-2.0f), p, _mm256_loadu_ps(norms + l))
                                      : _mm256_xor_ps(p, sign));
    }
#endif
    for (; l < n; ++l) keys[l] = l2 ? madd(-2.0f, keys[l], norms[l]) : -keys[l];
}

// The rule: a scan from centroid 0 that moves only on a strictly smaller
// score, so ties keep the lower number and NaN never takes over (nor is a
// NaN at centroid 0 ever left).
std::uint32_t nearest_from_products(const float* g, const float* norms, std::size_t k) {
    const auto score = [&](std::size_t j) { return madd(-2.0f, g[j], norms[j]); };
    const auto scan = [&] {
        float best = score(0);
        std::size_t at = 0;
        for (std::size_t j = 1; j < k; ++j) {
            const float s = score(j);
            if (s < best) {
                best = s;
                at = j;
            }
        }
        return static_cast<std::uint32_t>(at);
    };
#if !defined(TARN_ISA_AVX2)
    return scan();
#else
    // The same answer in one vector pass, without a compare-and-branch per
    // element: each lane of four accumulator chains keeps its own smallest
    // score and the first centroid number (in its own increasing order) that
    // reached it, under the same strict comparison; the answer is the
    // smallest number among the lanes that hold the overall minimum. Rows
    // with no finite score, or a NaN at centroid 0, take the plain scan.
    if (k < 8 || std::isnan(score(0))) return scan();

    constexpr std::size_t kChains = 4;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Centroid numbers fit in an int32: k passed the BLAS size check.
    const __m256 none = _mm256_castsi256_ps(_mm256_set1_epi32(std::numeric_limits<std::int32_t>::max()));
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    __m256 low[kChains];
    __m256 at[kChains];  // int32 centroid numbers, carried in float registers for the blends
    for (std::size_t c = 0; c < kChains; ++c) {
        low[c] = _mm256_set1_ps(kInf);
        at[c] = none;
    }
    __m256i number = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i eight = _mm256_set1_epi32(8);
    const auto take = [&](std::size_t c, std::size_t j) {
        const __m256 s = _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(g + j), _mm256_loadu_ps(norms + j));
        // Strictly smaller only; a NaN score compares false and is skipped.
        const __m256 lt = _mm256_cmp_ps(s, low[c], _CMP_LT_OQ);
        low[c] = _mm256_min_ps(s, low[c]);
        at[c] = _mm256_blendv_ps(at[c], _mm256_castsi256_ps(number), lt);
        number = _mm256_add_epi32(number, eight);
    };
    std::size_t j = 0;
    for (; j + 8 * kChains <= k; j += 8 * kChains)
        for (std::size_t c = 0; c < kChains; ++c) take(c, j + 8 * c);
    for (; j + 8 <= k; j += 8) take(0, j);

    // No NaN ever entered the lanes, so the order of this reduction does
    // not matter.
    const __m256 m = _mm256_min_ps(_mm256_min_ps(low[0], low[1]), _mm256_min_ps(low[2], low[3]));
    __m128 h = _mm_min_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_min_ps(h, _mm_movehl_ps(h, h));
    h = _mm_min_ss(h, _mm_movehdup_ps(h));
    const float best = _mm_cvtss_f32(h);

    // The last k % 8 scores come after every lane's, so they win only when
    // strictly smaller.
    float tail_best = best;
    std::size_t tail_at = 0;
    for (; j < k; ++j) {
        const float s = score(j);
        if (s < tail_best) {
            tail_best = s;
            tail_at = j;
        }
    }
    if (tail_best < best) return static_cast<std::uint32_t>(tail_at);
    if (best == kInf) return scan();  // no lane ever moved off its start

    const __m256 target = _mm256_set1_ps(best);
    __m256i first = _mm256_castps_si256(none);
    for (std::size_t c = 0; c < kChains; ++c) {
        const __m256 hit = _mm256_cmp_ps(low[c], target, _CMP_EQ_OQ);
        first = _mm256_min_epi32(first, _mm256_castps_si256(_mm256_blendv_ps(none, at[c], hit)));
    }
    __m128i f = _mm_min_epi32(_mm256_castsi256_si128(first), _mm256_extracti128_si256(first, 1));
    f = _mm_min_epi32(f, _mm_shuffle_epi32(f, 0x4E));
    f = _mm_min_epi32(f, _mm_shuffle_epi32(f, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(f));
#endif
}

TARN_ISA_END
