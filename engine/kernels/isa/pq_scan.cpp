// The eight-table and multi-query PQ scanning kernels in one instruction
// set (contracts in kernels/pq_scan.h). A code's distance is 0.0f plus its
// subspaces' entries added one at a time in subspace order in every variant,
// so all of them give the same floats.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kernels/isa/kernels.h"

TARN_ISA_BEGIN
namespace {

#if defined(TARN_ISA_AVX2)

// Eight rows of eight floats transposed in registers: r[i][t] becomes r[t][i].
inline void transpose8(__m256 r[8]) {
    // Three stages form the transpose. Unpacking interleaves neighbouring rows within each 128-bit
    // half. Shuffling with 0x44 and 0xEE pairs those into 4 x 4 blocks per half. Then permute2f128
    // joins the low halves (0x20) into rows 0..3 and the high halves (0x31) into rows 4..7.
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


// Eight entries per step. Code bytes are by subspace: entry e's byte for subspace s is codes_t[s *
// stride + e]. rows[q][s] is query q's table row for subspace s, indexed by that byte. Each
// query's sum starts at zero and adds subspace terms in order, the same as the portable loop. The
// eight-byte load reads eight codes even in a last, partial group.
template <std::size_t Q>
void score_codes_multi(const float* const* const* rows, const std::uint8_t* codes_t, std::size_t stride,
                       std::size_t n, std::size_t M, float* const* out) {
    for (std::size_t e = 0; e < n; e += 8) {
        __m256 acc[Q];
        for (std::size_t q = 0; q < Q; ++q) acc[q] = _mm256_setzero_ps();
        const std::uint8_t* c = codes_t + e;
        for (std::size_t s = 0; s < M; ++s, c += stride) {
            const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
            for (std::size_t q = 0; q < Q; ++q)
                acc[q] = _mm256_add_ps(acc[q], _mm256_i32gather_ps(rows[q][s], idx, 4));
        }
        // Only n - e lanes are stored. For n = 20, the groups at 0 and 8 are stored whole and the
        // group at 16 writes four floats, so lanes past n never reach out.
        if (e + 8 <= n) {
            for (std::size_t q = 0; q < Q; ++q) _mm256_storeu_ps(out[q] + e, acc[q]);
        } else {
            alignas(32) float tail[8];
            for (std::size_t q = 0; q < Q; ++q) {
                _mm256_store_ps(tail, acc[q]);
                std::copy(tail, tail + (n - e), out[q] + e);
            }
        }
    }
}


// Split scoring (contract in kernels/pq_scan.h): Q pairs share each load of
// the code bytes and of the list's gathered terms.
template <std::size_t Q>
void score_codes_split_q(const float* const* inner, const float* coarse, const float* terms, std::size_t K,
                         const std::uint8_t* codes_t, std::size_t stride, std::size_t n, std::size_t M,
                         float* const* out) {
    // terms has the same layout as codes_t (one row of stride floats per subspace, as
    // gather_code_terms fills it). inner[q] holds M rows of K entries and is read at s * K + code.
    for (std::size_t e = 0; e < n; e += 8) {
        __m256 acc[Q];
        const std::uint8_t* c = codes_t + e;
        const float* b = terms + e;
        {
            const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
            const __m256 t = _mm256_loadu_ps(b);
            for (std::size_t q = 0; q < Q; ++q) {
                const __m256 v = _mm256_add_ps(_mm256_i32gather_ps(inner[q], idx, 4), t);
                // Subspace 0 seeds the sum as 0 + ((inner + term) + coarse), the portable
                // variant's order, so both give the same floats. Adding zero also turns a -0.0 sum
                // into +0.0.
                acc[q] = _mm256_add_ps(_mm256_setzero_ps(), _mm256_add_ps(v, _mm256_set1_ps(coarse[q])));
            }
        }
        // The remaining subspaces each add (inner + term) as one value, again in the portable
        // order.
        for (std::size_t s = 1; s < M; ++s) {
            c += stride;
            b += stride;
            const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
            const __m256 t = _mm256_loadu_ps(b);
            for (std::size_t q = 0; q < Q; ++q)
                acc[q] = _mm256_add_ps(acc[q], _mm256_add_ps(_mm256_i32gather_ps(inner[q] + s * K, idx, 4), t));
        }
        if (e + 8 <= n) {
            for (std::size_t q = 0; q < Q; ++q) _mm256_storeu_ps(out[q] + e, acc[q]);
        } else {
            alignas(32) float tail[8];
            for (std::size_t q = 0; q < Q; ++q) {
                _mm256_store_ps(tail, acc[q]);
                std::copy(tail, tail + (n - e), out[q] + e);
            }
        }
    }
}

// Looks up every code's entry of table row s, in the layout of codes_t. Each row is walked in
// groups of eight up to stride, so eight bytes are read and eight floats written per group.
void gather_terms(const float* table, std::size_t K, const std::uint8_t* codes_t, std::size_t stride, std::size_t M,
                  float* out) {
    for (std::size_t s = 0; s < M; ++s) {
        const float* row = table + s * K;
        const std::uint8_t* c = codes_t + s * stride;
        float* o = out + s * stride;
        for (std::size_t e = 0; e < stride; e += 8) {
            const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + e)));
            _mm256_storeu_ps(o + e, _mm256_i32gather_ps(row, idx, 4));
        }
    }
}

#else

// Split scoring, eight entries side by side as the vector variant gathers
// them.
template <std::size_t Q>
void score_codes_split_q(const float* const* inner, const float* coarse, const float* terms, std::size_t K,
                         const std::uint8_t* codes_t, std::size_t stride, std::size_t n, std::size_t M,
                         float* const* out) {
    for (std::size_t e = 0; e < n; e += 8) {
        float acc[Q][8];
        const std::uint8_t* c = codes_t + e;
        const float* b = terms + e;
        for (std::size_t q = 0; q < Q; ++q)
            for (std::size_t i = 0; i < 8; ++i) acc[q][i] = 0.0f + ((inner[q][c[i]] + b[i]) + coarse[q]);
        for (std::size_t s = 1; s < M; ++s) {
            c += stride;
            b += stride;
            for (std::size_t q = 0; q < Q; ++q) {
                const float* row = inner[q] + s * K;
                for (std::size_t i = 0; i < 8; ++i) acc[q][i] = acc[q][i] + (row[c[i]] + b[i]);
            }
        }
        // Eight lanes are always accumulated; only min(8, n - e) are copied out, e.g. 4 for n = 20
        // at e = 16.
        const std::size_t m = std::min<std::size_t>(8, n - e);
        for (std::size_t q = 0; q < Q; ++q) std::copy(acc[q], acc[q] + m, out[q] + e);
    }
}

void gather_terms(const float* table, std::size_t K, const std::uint8_t* codes_t, std::size_t stride, std::size_t M,
                  float* out) {
    // Scalar form of the same lookup: out[s * stride + e] is table row s at code byte (s, e).
    for (std::size_t s = 0; s < M; ++s)
        for (std::size_t e = 0; e < stride; ++e) out[s * stride + e] = table[s * K + codes_t[s * stride + e]];
}

// Eight entries side by side, as the vector variant gathers them.
template <std::size_t Q>
void score_codes_multi(const float* const* const* rows, const std::uint8_t* codes_t, std::size_t stride,
                       std::size_t n, std::size_t M, float* const* out) {
    for (std::size_t e = 0; e < n; e += 8) {
        // Zero-initialised so each sum is 0 plus the subspace entries in order, as in the vector
        // variant.
        float acc[Q][8] = {};
        const std::uint8_t* c = codes_t + e;
        for (std::size_t s = 0; s < M; ++s, c += stride)
            for (std::size_t q = 0; q < Q; ++q) {
                const float* row = rows[q][s];
                for (std::size_t i = 0; i < 8; ++i) acc[q][i] = acc[q][i] + row[c[i]];
            }
        const std::size_t m = std::min<std::size_t>(8, n - e);
        for (std::size_t q = 0; q < Q; ++q) std::copy(acc[q], acc[q] + m, out[q] + e);
    }
}

#endif

}  // namespace

void gather_code_terms(const float* table, std::size_t K, const std::uint8_t* codes_t, std::size_t stride,
                       std::size_t M, float* out) {
    gather_terms(table, K, codes_t, stride, M, out);
}

void score_codes_split(const float* const* inner, const float* coarse, std::size_t pairs, const float* terms,
                       std::size_t K, const std::uint8_t* codes_t, std::size_t stride, std::size_t n, std::size_t M,
                       float* const* out) {
    // Pairs go through in groups of four, then two, then at most one. For example, pairs = 7 runs
    // 4, 2 and 1, each group sharing the code and term loads.
    std::size_t r = 0;
    for (; r + 4 <= pairs; r += 4)
        score_codes_split_q<4>(inner + r, coarse + r, terms, K, codes_t, stride, n, M, out + r);
    for (; r + 2 <= pairs; r += 2)
        score_codes_split_q<2>(inner + r, coarse + r, terms, K, codes_t, stride, n, M, out + r);
    if (r < pairs) score_codes_split_q<1>(inner + r, coarse + r, terms, K, codes_t, stride, n, M, out + r);
}

// Fixed-count wrappers so callers choose Q at run time without templates.
void score_codes_multi1(const float* const* const* rows, const std::uint8_t* codes_t, std::size_t stride,
                        std::size_t n, std::size_t M, float* const* out) {
    score_codes_multi<1>(rows, codes_t, stride, n, M, out);
}

void score_codes_multi2(const float* const* const* rows, const std::uint8_t* codes_t, std::size_t stride,
                        std::size_t n, std::size_t M, float* const* out) {
    score_codes_multi<2>(rows, codes_t, stride, n, M, out);
}

#if defined(TARN_ISA_AVX2)

// tables is interleaved: the eight tables' entries for subspace s and centroid k are the eight
// floats at (s * K + k) * 8, as interleave_tables_x8 lays them out. codes is row-major: entry e's
// M bytes start at codes + e * M.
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
        // After the transpose, acc[r] holds table r's sums for the eight entries. Only the first
        // lanes rows are stored.
        transpose8(acc);
        for (std::size_t r = 0; r < lanes; ++r) _mm256_storeu_ps(out[r] + e, acc[r]);
    }
    // Leftover entries one at a time; lane r of the single accumulator is table r.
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

// Eight centroids of eight tables at a time: each register holds four
// centroids of table r in its low half and of table r + 4 in its high half
// (the halves loaded straight into place), so one 4 x 4 transpose within the
// halves finishes the interleave.
void precomputed_tables_x8(const float* const* inner, const float* block, const float* coarse, std::size_t M,
                           std::size_t K, float* out) {
    // The coarse term enters only in subspace 0, after inner + block, matching the scalar tail's
    // order at that point.
    __m256 lift[4];  // subspace 0's coarse terms: table r low, table r + 4 high
    for (std::size_t r = 0; r < 4; ++r)
        lift[r] = _mm256_setr_m128(_mm_set1_ps(coarse[r]), _mm_set1_ps(coarse[r + 4]));
    for (std::size_t s = 0; s < M; ++s) {
        std::size_t c = 0;
        // Four centroids per step. block's four values are duplicated into both halves. v[r]
        // carries table r in its low half and table r + 4 in its high half.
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
            // Output entry at * 8 + r is table r's value for centroid c at subspace s. Each store
            // writes one centroid's eight tables: tables 0..3 low, 4..7 high.
            _mm256_storeu_ps(out + at * 8, _mm256_shuffle_ps(t0, t2, 0x44));
            _mm256_storeu_ps(out + (at + 1) * 8, _mm256_shuffle_ps(t0, t2, 0xEE));
            _mm256_storeu_ps(out + (at + 2) * 8, _mm256_shuffle_ps(t1, t3, 0x44));
            _mm256_storeu_ps(out + (at + 3) * 8, _mm256_shuffle_ps(t1, t3, 0xEE));
        }
        // When K is not a multiple of four, the last centroids are done per table with the same
        // additions in the same order.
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

// Output element at * 8 + i is tables[i][at]. Each table holds M * K entries, so one centroid's
// eight table values sit side by side.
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
    // Entries past the last whole group of eight are copied one by one.
    for (; at < MK; ++at)
        for (std::size_t i = 0; i < 8; ++i) out[at * 8 + i] = tables[i][at];
}

#else

void score_codes_x8(const float* tables, std::size_t K, const std::uint8_t* codes, std::size_t n, std::size_t M,
                    float* const* out, std::size_t lanes) {
    const std::size_t K8 = K * 8;
    // One entry at a time. Each of the eight table sums is 0 plus the subspace entries in order,
    // as in the vector variant.
    for (std::size_t e = 0; e < n; ++e) {
        float acc[8] = {};
        const std::uint8_t* c = codes + e * M;
        const float* row = tables;
        for (std::size_t s = 0; s < M; ++s, row += K8) {
            const float* entry = row + std::size_t{c[s]} * 8;
            for (std::size_t r = 0; r < 8; ++r) acc[r] = acc[r] + entry[r];
        }
        for (std::size_t r = 0; r < lanes; ++r) out[r][e] = acc[r];
    }
}

void precomputed_tables_x8(const float* const* inner, const float* block, const float* coarse, std::size_t M,
                           std::size_t K, float* out) {
    // Same per-entry order as the vector variant: (inner + block), then coarse for subspace 0
    // only.
    for (std::size_t s = 0; s < M; ++s)
        for (std::size_t c = 0; c < K; ++c) {
            const std::size_t at = s * K + c;
            for (std::size_t r = 0; r < 8; ++r) {
                float t = inner[r][at] + block[at];
                if (s == 0) t += coarse[r];
                out[at * 8 + r] = t;
            }
        }
}

void interleave_tables_x8(const float* const* tables, std::size_t M, std::size_t K, float* out) {
    const std::size_t MK = M * K;
    // Scalar form of the interleave: element at * 8 + i is tables[i][at].
    for (std::size_t at = 0; at < MK; ++at)
        for (std::size_t i = 0; i < 8; ++i) out[at * 8 + i] = tables[i][at];
}

#endif

TARN_ISA_END
