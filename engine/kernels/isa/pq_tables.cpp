// The product quantizer's tables and encoder in one instruction set
// (contracts in kernels/pq_tables.h): every entry starts at 0 and takes one
// term per coordinate in order, in every loop shape and every variant.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kernels/isa/kernels.h"
#include "kernels/pq_tables.h"

TARN_ISA_BEGIN
namespace {

// The three kinds' terms for query coordinate xv and centroid coordinate c.
const auto adc_term = [](float xv, float c, float acc) {
    const float diff = xv - c;
    return madd(diff, diff, acc);
};
const auto inner_term = [](float xv, float c, float acc) { return madd(-2.0f * xv, c, acc); };
const auto list_term = [](float yv, float c, float acc) { return madd(c, 2.0f * yv + c, acc); };

#if defined(TARN_ISA_AVX2)

// The three query-side tables share one arithmetic: row m of the output
// starts at zero, then every coordinate d adds one fused term per centroid,
// walking the K contiguous values of coordinate d in the by-dimension copy.
// term(v, c, acc) returns the new accumulator for query coordinate v and
// centroid coordinate c; vterm is the same operations on eight centroids.
// R queries (v[r] into out[r]) are filled together: each centroid vector is
// loaded once for all of them. Centroids go 64 / R at a time (at least 32)
// with their accumulators held in registers across all S coordinates (one
// load per term instead of a load and a store of the row as well), then
// eight at a time, then one at a time: every entry sees exactly the same
// operations in the same order whichever way it goes and whatever R is.
template <std::size_t R, class Term, class VTerm>
void fill_table(const float* by_dim, std::size_t M, std::size_t K, std::size_t S, const float* const* v,
                float* const* out, Term term, VTerm vterm) {
    constexpr std::size_t kLanes = 8, kVecs = R == 1 ? 8 : 4;
    for (std::size_t m = 0; m < M; ++m) {
        const float* cb = by_dim + m * K * S;
        std::size_t j = 0;
        for (; j + kLanes * kVecs <= K; j += kLanes * kVecs) {
            __m256 acc[R][kVecs];
            for (std::size_t r = 0; r < R; ++r)
                for (std::size_t u = 0; u < kVecs; ++u) acc[r][u] = _mm256_setzero_ps();
            for (std::size_t d = 0; d < S; ++d) {
                const float* col = cb + d * K + j;
                __m256 c[kVecs];
                for (std::size_t u = 0; u < kVecs; ++u) c[u] = _mm256_loadu_ps(col + u * kLanes);
                for (std::size_t r = 0; r < R; ++r) {
                    const __m256 x = _mm256_set1_ps(v[r][m * S + d]);
                    for (std::size_t u = 0; u < kVecs; ++u) acc[r][u] = vterm(x, c[u], acc[r][u]);
                }
            }
            for (std::size_t r = 0; r < R; ++r)
                for (std::size_t u = 0; u < kVecs; ++u) _mm256_storeu_ps(out[r] + m * K + j + u * kLanes, acc[r][u]);
        }
        for (std::size_t r = 0; r < R; ++r) {
            const float* vm = v[r] + m * S;
            float* __restrict o = out[r] + m * K;
            std::size_t i = j;
            for (; i + kLanes <= K; i += kLanes) {
                __m256 acc = _mm256_setzero_ps();
                for (std::size_t d = 0; d < S; ++d)
                    acc = vterm(_mm256_set1_ps(vm[d]), _mm256_loadu_ps(cb + d * K + i), acc);
                _mm256_storeu_ps(o + i, acc);
            }
            for (; i < K; ++i) {
                float acc = 0.0f;
                for (std::size_t d = 0; d < S; ++d) acc = term(vm[d], cb[d * K + i], acc);
                o[i] = acc;
            }
        }
    }
}


const auto adc_vterm = [](__m256 xv, __m256 c, __m256 acc) {
    const __m256 diff = _mm256_sub_ps(xv, c);
    return _mm256_fmadd_ps(diff, diff, acc);
};
const auto inner_vterm = [](__m256 xv, __m256 c, __m256 acc) {
    return _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(-2.0f), xv), c, acc);
};
const auto list_vterm = [](__m256 yv, __m256 c, __m256 acc) {
    return _mm256_fmadd_ps(c, _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(2.0f), yv), c), acc);
};

template <std::size_t R>
void fill_kind(int kind, const float* by_dim, std::size_t M, std::size_t K, std::size_t S, const float* const* v,
               float* const* out) {
    switch (static_cast<PqTable>(kind)) {
        case PqTable::adc: return fill_table<R>(by_dim, M, K, S, v, out, adc_term, adc_vterm);
        case PqTable::inner: return fill_table<R>(by_dim, M, K, S, v, out, inner_term, inner_vterm);
        case PqTable::list_term: return fill_table<R>(by_dim, M, K, S, v, out, list_term, list_vterm);
    }
}

#else

// Row m of each output starts at zero and takes coordinate d's term for all
// K centroids before coordinate d + 1's: contiguous, element-wise work the
// compiler vectorizes, each entry still summed in coordinate order.
template <class Term>
void fill_rows(const float* by_dim, std::size_t M, std::size_t K, std::size_t S, const float* const* v,
               float* const* out, std::size_t count, Term term) {
    for (std::size_t r = 0; r < count; ++r)
        for (std::size_t m = 0; m < M; ++m) {
            const float* cb = by_dim + m * K * S;
            float* o = out[r] + m * K;
            std::fill(o, o + K, 0.0f);
            for (std::size_t d = 0; d < S; ++d) {
                const float xv = v[r][m * S + d];
                const float* col = cb + d * K;
                for (std::size_t j = 0; j < K; ++j) o[j] = term(xv, col[j], o[j]);
            }
        }
}

#endif

}  // namespace

void pq_tables(int kind, const float* by_dim, std::size_t M, std::size_t K, std::size_t S, const float* const* v,
               float* const* out, std::size_t count) {
#if defined(TARN_ISA_AVX2)
    if (count == 2) return fill_kind<2>(kind, by_dim, M, K, S, v, out);
    for (std::size_t r = 0; r < count; ++r) fill_kind<1>(kind, by_dim, M, K, S, v + r, out + r);
#else
    switch (static_cast<PqTable>(kind)) {
        case PqTable::adc: return fill_rows(by_dim, M, K, S, v, out, count, adc_term);
        case PqTable::inner: return fill_rows(by_dim, M, K, S, v, out, count, inner_term);
        case PqTable::list_term: return fill_rows(by_dim, M, K, S, v, out, count, list_term);
    }
#endif
}

void pq_adc_tables_x8(const float* centroids, const float* x_t, std::size_t M, std::size_t K, std::size_t S,
                      float* out) {
#if defined(TARN_ISA_AVX2)
    // Lane r of every vector is vector r: each entry gets adc_vterm's
    // subtract and fused multiply-add for d = 0 .. S-1 in order, starting
    // from 0, exactly as compute_adc_table forms it. Each centroid
    // coordinate is broadcast once for the eight vectors; four centroids
    // run side by side so both FMA ports have independent chains.
    const float* cent = centroids;
    for (std::size_t m = 0; m < M; ++m) {
        const float* xm = x_t + m * S * 8;
        const float* cm = cent + m * K * S;
        float* om = out + m * K * 8;
        std::size_t j = 0;
        for (; j + 4 <= K; j += 4) {
            const float* c = cm + j * S;
            __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
            __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
            for (std::size_t d = 0; d < S; ++d) {
                const __m256 x = _mm256_loadu_ps(xm + d * 8);
                a0 = adc_vterm(x, _mm256_broadcast_ss(c + d), a0);
                a1 = adc_vterm(x, _mm256_broadcast_ss(c + S + d), a1);
                a2 = adc_vterm(x, _mm256_broadcast_ss(c + 2 * S + d), a2);
                a3 = adc_vterm(x, _mm256_broadcast_ss(c + 3 * S + d), a3);
            }
            _mm256_storeu_ps(om + j * 8, a0);
            _mm256_storeu_ps(om + (j + 1) * 8, a1);
            _mm256_storeu_ps(om + (j + 2) * 8, a2);
            _mm256_storeu_ps(om + (j + 3) * 8, a3);
        }
        for (; j < K; ++j) {
            __m256 a = _mm256_setzero_ps();
            for (std::size_t d = 0; d < S; ++d)
                a = adc_vterm(_mm256_loadu_ps(xm + d * 8), _mm256_broadcast_ss(cm + j * S + d), a);
            _mm256_storeu_ps(om + j * 8, a);
        }
    }
#else
    for (std::size_t m = 0; m < M; ++m) {
        const float* xm = x_t + m * S * 8;
        const float* cm = centroids + m * K * S;
        float* om = out + m * K * 8;
        for (std::size_t j = 0; j < K; ++j) {
            float acc[8] = {};
            for (std::size_t d = 0; d < S; ++d) {
                const float c = cm[j * S + d];
                for (std::size_t r = 0; r < 8; ++r) acc[r] = adc_term(xm[d * 8 + r], c, acc[r]);
            }
            std::copy(acc, acc + 8, om + j * 8);
        }
    }
#endif
}

#if defined(TARN_ISA_AVX2)

// Code of one subspace slice v (S floats) against the by-dimension centroids
// cb (entry d * K + j). Every score is the ADC table entry, formed by the same
// operations in the same order: 0, then for d = 0 .. S-1, diff = v[d] - c and
// acc = fma(diff, diff, acc); eight centroids share a vector, each lane
// running its own chain, so the scores are those of compute_adc_table bit
// for bit. The code is the lowest centroid at the minimum of the scores
// that are not NaN, or 0 when score 0 is NaN or no score is below +inf: the
// scan "best = s[0]; take s[j] if s[j] < best; then the first j with
// s[j] == best" gives exactly that.
std::uint8_t pq_encode_slice(const float* v, const float* cb, std::size_t K, std::size_t S) {
    constexpr std::size_t kLanes = 8, kVecs = 8;
    const float inf = std::numeric_limits<float>::infinity();
    // Per lane: the smallest score seen and the first centroid number that
    // had it (-1: none below +inf yet). A strict < keeps the first of equal
    // scores and never takes a NaN.
    __m256 best = _mm256_set1_ps(inf);
    __m256 best_j = _mm256_set1_ps(-1.0f);
    const __m256 lane_j = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    bool nan_first = false;
    std::size_t j = 0;
    const auto take = [&](__m256 score, std::size_t j0) {
        const __m256 lt = _mm256_cmp_ps(score, best, _CMP_LT_OQ);
        best = _mm256_blendv_ps(best, score, lt);
        best_j = _mm256_blendv_ps(best_j, _mm256_add_ps(_mm256_set1_ps(static_cast<float>(j0)), lane_j), lt);
    };
    // 64 centroids at a time: eight independent chains keep both FMA ports busy.
    for (; j + kLanes * kVecs <= K; j += kLanes * kVecs) {
        __m256 acc[kVecs];
        for (std::size_t u = 0; u < kVecs; ++u) acc[u] = _mm256_setzero_ps();
        for (std::size_t d = 0; d < S; ++d) {
            const __m256 x = _mm256_set1_ps(v[d]);
            const float* col = cb + d * K + j;
            for (std::size_t u = 0; u < kVecs; ++u) {
                const __m256 diff = _mm256_sub_ps(x, _mm256_loadu_ps(col + u * kLanes));
                acc[u] = _mm256_fmadd_ps(diff, diff, acc[u]);
            }
        }
        if (j == 0) nan_first = std::isnan(_mm256_cvtss_f32(acc[0]));
        for (std::size_t u = 0; u < kVecs; ++u) take(acc[u], j + u * kLanes);
    }
    for (; j + kLanes <= K; j += kLanes) {
        __m256 acc = _mm256_setzero_ps();
        for (std::size_t d = 0; d < S; ++d) {
            const __m256 diff = _mm256_sub_ps(_mm256_set1_ps(v[d]), _mm256_loadu_ps(cb + d * K + j));
            acc = _mm256_fmadd_ps(diff, diff, acc);
        }
        if (j == 0) nan_first = std::isnan(_mm256_cvtss_f32(acc));
        take(acc, j);
    }
    // Lanes hold numbers below +inf (never NaN) with their first centroid;
    // the lowest number at the overall minimum wins.
    alignas(32) float lane_best[kLanes], lane_idx[kLanes];
    _mm256_store_ps(lane_best, best);
    _mm256_store_ps(lane_idx, best_j);
    float min = inf;
    std::size_t code = 0;
    bool found = false;
    for (std::size_t l = 0; l < kLanes; ++l) {
        if (lane_idx[l] < 0.0f) continue;
        const auto idx = static_cast<std::size_t>(lane_idx[l]);
        if (!found || lane_best[l] < min || (lane_best[l] == min && idx < code)) {
            min = lane_best[l];
            code = idx;
            found = true;
        }
    }
    // The last K % 8 centroids, all numbered above every vector lane's.
    for (; j < K; ++j) {
        float acc = 0.0f;
        for (std::size_t d = 0; d < S; ++d) {
            const float diff = v[d] - cb[d * K + j];
            acc = std::fma(diff, diff, acc);
        }
        if (j == 0) nan_first = std::isnan(acc);
        if (acc < min) {
            min = acc;
            code = j;
            found = true;
        }
    }
    if (nan_first || !found) return 0;
    return static_cast<std::uint8_t>(code);
}

#else

std::uint8_t pq_encode_slice(const float* v, const float* cb, std::size_t K, std::size_t S) {
    // The adc entries of every centroid (K <= 256), then the scan: a strict <
    // keeps the first of equal entries and never takes a NaN.
    float score[256];
    std::fill(score, score + K, 0.0f);
    for (std::size_t d = 0; d < S; ++d) {
        const float* col = cb + d * K;
        for (std::size_t j = 0; j < K; ++j) score[j] = adc_term(v[d], col[j], score[j]);
    }
    if (std::isnan(score[0])) return 0;
    float min = std::numeric_limits<float>::infinity();
    std::size_t code = 0;
    for (std::size_t j = 0; j < K; ++j)
        if (score[j] < min) {
            min = score[j];
            code = j;
        }
    return static_cast<std::uint8_t>(code);
}

#endif

TARN_ISA_END
