#include "ivf/ivf_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <immintrin.h>

#include "kernels/distance.h"
#include "search/selection.h"
#include "quant/kmeans.h"
#include "core/parallel.h"
#include "core/sizes.h"
#include "io/serialize.h"

namespace tarn {
namespace {

constexpr std::size_t kMaxBlockQueries = 1024;
constexpr std::size_t kBlockScoreBytes = 33554432;     // 32 MiB of nlist-float rows per query_batch block
constexpr std::size_t kListMajorFloats = std::size_t{1} << 23;  // 32 MiB of distance runs per chunk
constexpr std::uint64_t kPrecomputedCapBytes = 268435456;  // 256 MiB of per-list tables
constexpr std::size_t kInnerChunkBytes = std::size_t{1} << 20;  // 1 MiB of inner tables per list-major chunk
constexpr std::size_t kPairsPerList = 4;
// ADC (plain or precomputed) builds a list's tables eight (query, list)
// pairs at a time once this many remain: below it the unused lanes' table
// work costs more than the shared lookups save.
constexpr std::size_t kMinTableLanes = 4;
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
using detail::saturating_mul;
using detail::Candidate;
using detail::candidate_less;
using detail::ScanSelection;

// Stored vectors are read once per scan, from memory: the hardware
// prefetchers stop at every 4 KiB page, so each scan asks for the bytes
// kPrefetchBytes ahead of the ones it scores.
constexpr std::size_t kPrefetchBytes = 8192;

// Prefetches floats [from, from + count) of rows[0, total) shifted
// kPrefetchBytes ahead, never past total.
inline void prefetch_ahead(const float* rows, std::size_t from, std::size_t count, std::size_t total) {
    const char* base = reinterpret_cast<const char*>(rows);
    const std::size_t end = std::min(total * sizeof(float), (from + count) * sizeof(float) + kPrefetchBytes);
    for (std::size_t b = from * sizeof(float) + kPrefetchBytes; b < end; b += 64) _mm_prefetch(base + b, _MM_HINT_T0);
}

// out[e] = l2_distance_avx2(q, vectors + e * dim, dim) for e < n, four
// entries per kernel call ((e - q)^2 and (q - e)^2 are the same float).
// readable: rows from vectors on that may be prefetched (n when 0), so a
// list scored a block at a time is prefetched across its blocks.
void score_vectors(const float* q, const float* vectors, std::size_t n, std::size_t dim, float* out,
                   std::size_t readable = 0) {
    const std::size_t prefetch_end = std::max(n, readable) * dim;
    std::size_t e = 0;
    for (; e + 4 <= n; e += 4) {
        prefetch_ahead(vectors, e * dim, 4 * dim, prefetch_end);
        const float* v = vectors + e * dim;
        const float* rows[4] = {v, v + dim, v + 2 * dim, v + 3 * dim};
        detail::l2_distance_avx2_x4(rows, q, dim, out + e);
    }
    for (; e < n; ++e) out[e] = l2_distance_avx2(q, vectors + e * dim, dim);
}

// Code scoring looks each code byte up in one row of K floats per subspace:
// rows[s] is subspace s's row of a (query, list) table, or, for SDC, the row
// of the query's own code in the codebook's symmetric table.

// out[e] = sum over s in order of rows[s][code_e[s]], four codes per pass.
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

// A list's codes by subspace for the multi-query kernel: byte s of entry e at
// s * stride + e; entries [n, stride) are zero (a valid code byte), so every
// kernel step reads eight whole entries. Blocks of 16 entries by 16
// subspaces are transposed in registers (four rounds of byte, word, dword
// and qword interleaves); the rest byte by byte.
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

// For Q queries at once, out[q][e] = sum over s in order of
// rows[q][s][code_e[s]] for e < n (codes_t from transpose_codes). Eight
// entries per lane-wise gather and add, the lane of entry e starting from 0
// and adding subspace 0, 1, ... M - 1 in turn: per (query, entry) exactly
// score_codes' additions, so the sums are bit-identical. Each code byte is
// read once for the Q queries.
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

// Codes against eight tables laid out by PQCodebook::compute_adc_tables_x8
// (entry (s, c) of table r at (s * K + c) * 8 + r): out[r][e] = sum over s in
// order of table r's entry (s, code_e[s]), for r < lanes and e < n. Each
// lookup is one 32-byte load serving all eight tables, and each lane adds
// exactly score_codes' terms in score_codes' order, so every sum is
// bit-identical to it. Eight entries go side by side and are transposed to
// eight runs of eight distances.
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

// Eight Precomputed-mode (query, list) tables interleaved as score_codes_x8
// reads them: entry (s, c) of table r is inner[r][s * K + c] + block[s * K +
// c], plus coarse[r] in subspace 0, the same two additions in the same order
// as probe_rows, so every entry is bit-identical to its table there. Eight
// centroids of eight tables at a time: each register holds four centroids of
// table r in its low half and of table r + 4 in its high half (the halves
// loaded straight into place), so one 4 x 4 transpose within the halves
// finishes the interleave.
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

// The n probes grouped by list, a counting sort stable in probe order: the
// probes of list l are order[first[l] .. first[l + 1]). first is resized to
// nlist + 1 entries and order to n.
void group_by_list(const IVFIndex::Probe* probes, std::size_t n, std::size_t nlist, std::vector<std::uint32_t>& first,
                   std::vector<std::uint32_t>& order) {
    first.assign(nlist + 1, 0u);
    for (std::size_t i = 0; i < n; ++i) ++first[probes[i].list + 1u];
    for (std::size_t l = 0; l < nlist; ++l) first[l + 1] += first[l];
    order.resize(n);
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < n; ++i) order[fill[probes[i].list]++] = static_cast<std::uint32_t>(i);
}

}  // namespace

// ---- construction and configuration -----------------------------------------

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids)
    : IVFIndex(dim, nlist, nprobe, custom_ids, true) {}

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids,
                   bool reserve_centroids)
    : MappedIndex(custom_ids), dim_(dim), nlist_(nlist) {
    if (nlist < 100 || nlist > 65535) throw std::invalid_argument("nlist must be in [100, 65535]");
    if (dim < 1) throw std::invalid_argument("dim must be >= 1");
    set_nprobe(nprobe);
    lists_.max_load_factor(1.0f);
    // A dimension so large that nlist rows cannot even be counted can never be
    // trained; there is nothing sensible to reserve for it.
    if (reserve_centroids && dim <= kSizeMax / nlist) centroids_.reserve(nlist * dim);
}

void IVFIndex::set_nprobe(std::size_t nprobe) {
    if (nprobe < 1 || nprobe > nlist_) throw std::invalid_argument("nprobe must be in [1, nlist]");
    nprobe_ = nprobe;
}

void IVFIndex::enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace) {
    if (id_map_.slots() != 0 || trained_)
        throw std::logic_error("enable_pq must be called before train()/add()");
    // Built before the old one is dropped, so a refused codebook changes nothing.
    auto pq = std::make_unique<PQCodebook>(dim_, num_subspaces, centroids_per_subspace);
    pq_ = std::move(pq);
}

void IVFIndex::set_precomputed_tables(bool on) {
    // Built aside first: if that fails, neither the setting nor the tables change.
    std::vector<float> tables;
    if (on && trained_) tables = precomputed_for(pq_.get(), centroids_);
    use_precomputed_ = on;
    precomputed_ = std::move(tables);
}

const InvertedList* IVFIndex::list(std::uint16_t l) const {
    auto it = lists_.find(l);
    return it == lists_.end() ? nullptr : &it->second;
}

std::size_t IVFIndex::dim() const { return dim_; }

void IVFIndex::check_trained() const {
    if (!trained_) throw std::logic_error("train() has not be run yet");
}

// ---- training and probe selection -------------------------------------------

void IVFIndex::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                     std::optional<std::uint32_t> seed) {
    if (id_map_.slots() != 0) throw std::logic_error("train() cannot be called after add()");
    if (trained_) throw std::logic_error("train() has already been called");
    if (n < nlist_) throw std::invalid_argument("training set must have at least nlist vectors");

    // All or nothing: centroids, codebook and tables are computed aside and
    // take effect together once every step has succeeded, so a failed train
    // leaves the index as it was (untrained, its codebook still untrained).
    detail::KMeansResult km = detail::kmeans(data.data(), n, dim_, dim_, nlist_, max_iters, seed);
    std::vector<float> centroids(km.centroids.begin(), km.centroids.end());

    std::unique_ptr<PQCodebook> pq;
    if (pq_) {
        pq = std::make_unique<PQCodebook>(dim_, pq_->num_subspaces(), pq_->centroids_per_subspace());
        std::vector<float> residuals(n * dim_);
        for (std::size_t i = 0; i < n; ++i) {
            const float* row = data.data() + i * dim_;
            const float* c = centroids.data() + static_cast<std::size_t>(km.assignments[i]) * dim_;
            detail::residual(row, c, dim_, residuals.data() + i * dim_);
        }
        std::optional<std::uint32_t> pq_seed;
        if (seed) pq_seed = static_cast<std::uint32_t>(*seed + 1u);
        pq->train(residuals, n, max_iters, pq_seed);
    }
    std::vector<float> tables;
    if (use_precomputed_) tables = precomputed_for(pq.get(), centroids);

    detail::check_before_commit();
    centroids_ = std::move(centroids);
    if (pq) pq_ = std::move(pq);
    precomputed_ = std::move(tables);
    trained_ = true;
}

std::vector<IVFIndex::Probe> IVFIndex::coarse(std::span<const float> query) const {
    // The nprobe best (distance, list) pairs under the shared order, which
    // ranks NaN after every number.
    detail::TopK top(nprobe_);
    float d[4];
    std::size_t l = 0;
    for (; l + 4 <= nlist_; l += 4) {
        score_vectors(query.data(), centroids_.data() + l * dim_, 4, dim_, d);
        for (std::size_t j = 0; j < 4; ++j) top.offer(Candidate{d[j], l + j});
    }
    for (; l < nlist_; ++l)
        top.offer(Candidate{l2_distance_avx2(query.data(), centroids_.data() + l * dim_, dim_), l});
    std::vector<Candidate> best(top.size());
    top.drain_sorted(best.data());
    // Farthest first.
    std::vector<Probe> out;
    out.reserve(best.size());
    for (auto it = best.rbegin(); it != best.rend(); ++it)
        out.push_back(Probe{it->distance, static_cast<std::uint16_t>(it->slot)});
    return out;
}

void IVFIndex::coarse_batch(const float* queries, std::size_t n, Probe* out) const {
    if (n == 0) return;
    std::vector<float> norms(nlist_);
    for (std::size_t l = 0; l < nlist_; ++l) {
        const float* c = centroids_.data() + l * dim_;
        float s = 0.0f;
        for (std::size_t d = 0; d < dim_; ++d) s += c[d] * c[d];
        norms[l] = s;
    }
    // Queries in groups per worker claim: each group's product rows, then its
    // selections, while those rows are still in cache. BLAS runs
    // single-threaded inside the workers (the claims keep every core busy, and
    // no BLAS thread spins on after its product); it splits products by output
    // blocks only, so the rows are the same as one product's. Every product
    // packs all the centroids again, which costs as much as a 16-query
    // product's arithmetic: groups grow to 128 queries (512 KiB of rows at
    // nlist 1,024, within a core's L2) while every worker still gets a few
    // of them.
    constexpr std::size_t kProbeGroupMin = 16;
    // Up to this many probes, each query's keys stream through a TopK.
    constexpr std::size_t kStreamedProbes = 16;
    constexpr std::size_t kProbeGroupMax = 128;
    const std::size_t workers = std::max<std::size_t>(1, detail::worker_limit());
    const std::size_t group = std::clamp<std::size_t>(n / (4 * workers), kProbeGroupMin, kProbeGroupMax);
    std::optional<detail::SerialBlas> serial;
    if (workers > 1 && n > group) serial.emplace();
    detail::parallel_for((n + group - 1) / group, [&](std::size_t g) {
        std::vector<Candidate> best(nprobe_);
        detail::TopK top(std::min<std::size_t>(nprobe_, kStreamedProbes));
        detail::SelectScratch scratch;
        const std::size_t begin = g * group;
        const std::size_t end = std::min(n, begin + group);
        // Every float is written by the product before it is read.
        const auto scores = std::make_unique_for_overwrite<float[]>((end - begin) * nlist_);
        detail::product_nt(queries + begin * dim_, end - begin, dim_, centroids_.data(), nlist_, dim_, dim_,
                           scores.get(), nlist_);
        for (std::size_t i = begin; i < end; ++i) {
            // The nprobe smallest (key, list) under candidate_less, NaN last,
            // key = fma(-2, product, norm) (the same fused rounding in the
            // vector and scalar forms): the set does not depend on how it is
            // selected.
            float* keys = scores.get() + (i - begin) * nlist_;
            std::size_t kept = 0;
            if (nprobe_ <= kStreamedProbes) {
                // Streamed through a TopK as the keys are formed. Lists
                // arrive in increasing number, so eight keys none of which
                // beats the worst kept number outright are all out.
                top.clear();
                std::size_t l = 0;
                for (; l + 8 <= nlist_; l += 8) {
                    alignas(32) float key[8];
                    const __m256 k8 = _mm256_fmadd_ps(_mm256_set1_ps(-2.0f), _mm256_loadu_ps(keys + l),
                                                      _mm256_loadu_ps(norms.data() + l));
                    if (top.full() && top.worst().distance == top.worst().distance &&
                        _mm256_movemask_ps(_mm256_cmp_ps(k8, _mm256_set1_ps(top.worst().distance), _CMP_LT_OQ)) == 0)
                        continue;
                    _mm256_store_ps(key, k8);
                    for (std::size_t j = 0; j < 8; ++j) top.offer(Candidate{key[j], l + j});
                }
                for (; l < nlist_; ++l) top.offer(Candidate{std::fma(-2.0f, keys[l], norms[l]), l});
                kept = top.drain_sorted(best.data());
            } else {
                // Every key in place of its product, then a whole-array
                // selection: offering 1,024 keys one by one to a heap of 32
                // or more cost several times more.
                std::size_t l = 0;
                for (; l + 8 <= nlist_; l += 8)
                    _mm256_storeu_ps(keys + l, _mm256_fmadd_ps(_mm256_set1_ps(-2.0f), _mm256_loadu_ps(keys + l),
                                                               _mm256_loadu_ps(norms.data() + l)));
                for (; l < nlist_; ++l) keys[l] = std::fma(-2.0f, keys[l], norms[l]);
                kept = detail::select_smallest(keys, nlist_, nprobe_, scratch, best.data());
            }
            const float* qi = queries + i * dim_;
            for (std::size_t t = 0; t < kept; ++t)
                best[t].distance =
                    l2_distance_avx2(qi, centroids_.data() + static_cast<std::size_t>(best[t].slot) * dim_, dim_);
            // Same order as coarse (farthest first). Scans break ties at
            // their pruning threshold by arrival order, so with this order
            // a batch query answers exactly like a single one whenever
            // both paths chose the same lists.
            std::sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(kept),
                      [](const Candidate& x, const Candidate& y) { return candidate_less(y, x); });
            Probe* dst = out + i * nprobe_;
            for (std::size_t t = 0; t < kept; ++t)
                dst[t] = Probe{best[t].distance, static_cast<std::uint16_t>(best[t].slot)};
        }
    });
}

// ---- insertion and removal --------------------------------------------------

void IVFIndex::append_entries(std::size_t n, const std::int64_t* ids, const std::uint32_t* assign,
                              const float* data, const std::uint8_t* codes) {
    const std::size_t M = pq_ ? pq_->num_subspaces() : 0;

    // Entries per touched list, so every list can be grown once up front and
    // the appends below never allocate.
    std::vector<std::uint16_t> order(assign, assign + n);
    std::sort(order.begin(), order.end());
    struct Touched {
        std::uint16_t key;
        std::size_t count;
        std::size_t old_entries;
        bool created;
    };
    std::vector<Touched> touched;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j < n && order[j] == order[i]) ++j;
        touched.push_back(Touched{order[i], j - i, 0, false});
        i = j;
    }

    std::size_t prepared = 0;  // touched lists whose old size is recorded
    auto restore_lists = [&]() {
        for (std::size_t t = 0; t < prepared; ++t) {
            auto it = lists_.find(touched[t].key);
            if (it == lists_.end()) continue;
            if (touched[t].created) {
                lists_.erase(it);
                continue;
            }
            InvertedList& list = it->second;
            const std::size_t e = touched[t].old_entries;
            list.ids.resize(e);
            if (pq_) list.codes.resize(e * M);
            else list.vectors.resize(e * dim_);
        }
    };

    try {
        // Stored in steps of 64 Ki rows; a stop at any step, the last check
        // before the commit included, restores the lists and the id map.
        detail::Progress storing("add", "rows", n);
        for (Touched& t : touched) {
            auto [it, created] = lists_.try_emplace(t.key);
            t.created = created;
            t.old_entries = it->second.ids.size();
            ++prepared;
            InvertedList& list = it->second;
            // Geometric growth: a list filled one row at a time stays linear.
            detail::reserve_geometric(list.ids, t.old_entries + t.count);
            if (pq_) detail::reserve_geometric(list.codes, (t.old_entries + t.count) * M);
            else detail::reserve_geometric(list.vectors, (t.old_entries + t.count) * dim_);
        }

        const std::uint64_t old_slots = id_map_.slots();
        id_map_.add(n, ids);  // all or nothing by itself
        try {
            const auto first = static_cast<std::uint32_t>(old_slots);
            constexpr std::size_t kStepRows = 65536;
            for (std::size_t i = 0, reported = 0; i < n; ++i) {
                InvertedList& list = lists_.find(static_cast<std::uint16_t>(assign[i]))->second;
                list.ids.push_back(first + static_cast<std::uint32_t>(i));
                if (pq_) {
                    const std::uint8_t* c = codes + i * M;
                    list.codes.insert(list.codes.end(), c, c + M);
                } else {
                    const float* v = data + i * dim_;
                    list.vectors.insert(list.vectors.end(), v, v + dim_);
                }
                if (i + 1 - reported == kStepRows || i + 1 == n) {
                    storing.advance(i + 1 - reported);
                    reported = i + 1;
                }
            }
            detail::check_before_commit();
        } catch (...) {
            id_map_.truncate(old_slots);
            throw;
        }
    } catch (...) {
        restore_lists();
        throw;
    }
}

void IVFIndex::do_add(std::span<const float> vec) {
    check_trained();
    id_map_.check(1, nullptr);
    const auto l = static_cast<std::uint32_t>(detail::nearest_centroid(vec.data(), centroids_.data(), nlist_, dim_));
    std::vector<std::uint8_t> code;
    if (pq_) {
        std::vector<float> residual(dim_);
        detail::residual(vec.data(), centroids_.data() + static_cast<std::size_t>(l) * dim_, dim_, residual.data());
        code = pq_->encode(residual);
    }
    append_entries(1, nullptr, &l, vec.data(), code.data());
}

void IVFIndex::do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    check_trained();
    id_map_.check(n, ids);
    if (n == 0) return;

    // Assigned and encoded before the index changes, so a stop on the way
    // leaves it as it was. Chunks are whole numbers of assign_nearest's
    // blocks: the same products as one call.
    std::vector<std::uint32_t> assign(n);
    {
        detail::Progress assigning("assign", "rows", n);
        constexpr std::size_t kChunk = 16384;
        for (std::size_t start = 0; start < n; start += kChunk) {
            const std::size_t rows = std::min(kChunk, n - start);
            detail::assign_nearest(data.data() + start * dim_, rows, dim_, centroids_.data(), nlist_, dim_,
                                   assign.data() + start, &assigning);
            assigning.advance(rows);
        }
    }

    std::vector<std::uint8_t> codes;
    if (pq_) {
        const std::size_t M = pq_->num_subspaces();
        codes.assign(n * M, 0);
        detail::Progress encoding("encode", "rows", n);
        // Blocks of residuals coded together: each block reads every
        // subspace's centroids into cache once for all its rows. Small
        // batches still spread over every thread.
        constexpr std::size_t kMaxEncodeRows = 256;
        const std::size_t workers = std::max<std::size_t>(1, detail::worker_limit());
        const std::size_t block_rows = std::min(kMaxEncodeRows, (n + workers - 1) / workers);
        const std::size_t blocks = (n + block_rows - 1) / block_rows;
        detail::parallel_for(blocks, [&](std::size_t b) {
            // Per-thread scratch, grown once per thread rather than per block.
            thread_local std::vector<float> residuals;
            const std::size_t start = b * block_rows;
            const std::size_t rows = std::min(block_rows, n - start);
            residuals.resize(block_rows * dim_);
            for (std::size_t r = 0; r < rows; ++r) {
                const float* row = data.data() + (start + r) * dim_;
                const float* c = centroids_.data() + static_cast<std::size_t>(assign[start + r]) * dim_;
                detail::residual(row, c, dim_, residuals.data() + r * dim_);
            }
            pq_->encode_batch(residuals.data(), rows, codes.data() + start * M);
            encoding.advance(rows);
        });
    }
    append_entries(n, ids, assign.data(), data.data(), codes.data());
}

std::size_t IVFIndex::do_remove(std::span<const std::int64_t> ids) { return id_map_.remove(ids, nullptr); }

void IVFIndex::do_compact(bool renumber) {
    // Live slots keep their order, so renumbering keeps every list in slot
    // order and every scan offers its entries in the same sequence as before.
    const std::uint64_t slots = id_map_.slots();
    std::vector<std::uint32_t> new_slot(slots);
    std::uint32_t next = 0;
    for (std::uint64_t s = 0; s < slots; ++s)
        if (!id_map_.is_deleted(s)) new_slot[s] = next++;

    // Built aside (lists left empty are dropped), a step of progress per
    // list; the moves after the last check cannot throw.
    const std::size_t M = pq_ ? pq_->num_subspaces() : 0;
    std::unordered_map<std::uint16_t, InvertedList, ListHash> lists;
    lists.max_load_factor(1.0f);
    detail::Progress progress("compact", "rows", slots);
    for (const auto& [key, list] : lists_) {
        std::size_t live = 0;
        for (const std::uint32_t slot : list.ids) live += id_map_.is_deleted(slot) ? 0 : 1;
        progress.advance(list.ids.size() - live);
        if (live == 0) continue;
        InvertedList& out = lists[key];
        out.ids.reserve(live);
        if (pq_) out.codes.reserve(live * M);
        else out.vectors.reserve(live * dim_);
        for (std::size_t e = 0; e < list.ids.size(); ++e) {
            if (id_map_.is_deleted(list.ids[e])) continue;
            out.ids.push_back(new_slot[list.ids[e]]);
            if (pq_) out.codes.insert(out.codes.end(), list.codes.begin() + e * M, list.codes.begin() + (e + 1) * M);
            else out.vectors.insert(out.vectors.end(), list.vectors.begin() + e * dim_,
                                    list.vectors.begin() + (e + 1) * dim_);
        }
        progress.advance(live);
    }
    detail::IdMap map = id_map_.compacted(renumber);
    detail::check_before_commit();
    lists_ = std::move(lists);
    id_map_ = std::move(map);
}

std::vector<std::size_t> IVFIndex::storage_capacities() const {
    std::vector<std::size_t> out;
    for (std::size_t l = 0; l < nlist_; ++l)
        if (const InvertedList* lst = list(static_cast<std::uint16_t>(l)))
            out.insert(out.end(), {l, lst->ids.capacity(), lst->vectors.capacity(), lst->codes.capacity()});
    id_map_.append_capacities(out);
    return out;
}

std::vector<float> IVFIndex::get(std::span<const std::int64_t> ids) const {
    const std::size_t n = ids.size();
    std::vector<std::uint64_t> slots(n);
    for (std::size_t i = 0; i < n; ++i) slots[i] = id_map_.live_slot(ids[i]);

    // Where each wanted slot sits: (list, position). Few ids are found by a
    // binary search in every list (slots increase within a list); many by one
    // pass over all entries, whichever touches less.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> where(n);
    if (saturating_mul(n, lists_.size()) <= id_map_.slots()) {
        for (std::size_t i = 0; i < n; ++i) {
            bool found = false;
            for (const auto& [key, list] : lists_) {
                const auto it = std::lower_bound(list.ids.begin(), list.ids.end(), slots[i]);
                if (it != list.ids.end() && *it == slots[i]) {
                    where[i] = {key, static_cast<std::uint32_t>(it - list.ids.begin())};
                    found = true;
                    break;
                }
            }
            // Only a hand-made file can hold a list out of slot order.
            for (auto l = lists_.begin(); !found && l != lists_.end(); ++l)
                for (std::size_t e = 0; e < l->second.ids.size(); ++e)
                    if (l->second.ids[e] == slots[i]) {
                        where[i] = {l->first, static_cast<std::uint32_t>(e)};
                        found = true;
                        break;
                    }
        }
    } else {
        std::vector<std::pair<std::uint16_t, std::uint32_t>> at(id_map_.slots());
        for (const auto& [key, list] : lists_)
            for (std::size_t e = 0; e < list.ids.size(); ++e) at[list.ids[e]] = {key, static_cast<std::uint32_t>(e)};
        for (std::size_t i = 0; i < n; ++i) where[i] = at[slots[i]];
    }

    std::vector<float> out(n * dim_);
    for (std::size_t i = 0; i < n; ++i) {
        const InvertedList& list = lists_.find(where[i].first)->second;
        const std::size_t e = where[i].second;
        float* row = out.data() + i * dim_;
        if (!pq_) {
            std::copy(list.vectors.begin() + e * dim_, list.vectors.begin() + (e + 1) * dim_, row);
            continue;
        }
        pq_->decode(list.codes.data() + e * pq_->num_subspaces(), row);
        const float* c = centroids_.data() + static_cast<std::size_t>(where[i].first) * dim_;
        for (std::size_t d = 0; d < dim_; ++d) row[d] += c[d];
    }
    return out;
}

// ---- search -----------------------------------------------------------------

IVFIndex::Scoring IVFIndex::scoring() const {
    if (!pq_) return Scoring::Vectors;
    if (pq_distance_ == PQDistance::SDC) return Scoring::Sdc;
    return precomputed_.empty() ? Scoring::Adc : Scoring::Precomputed;
}

void IVFIndex::fit_scratch(ProbeScratch& t) const {
    if (!pq_) return;
    const std::size_t M = pq_->num_subspaces();
    t.table.resize(M * pq_->centroids_per_subspace());
    t.residual.resize(dim_);
    t.qcode.resize(M);
    t.rows.resize(M);
}

void IVFIndex::probe_rows(Scoring mode, const float* query, const float* inner, const Probe& p,
                          ProbeScratch& t) const {
    const PQCodebook& pq = *pq_;
    const std::size_t M = pq.num_subspaces();
    const std::size_t K = pq.centroids_per_subspace();
    const std::size_t MK = M * K;
    if (mode == Scoring::Precomputed) {
        const float* block = precomputed_.data() + static_cast<std::size_t>(p.list) * MK;
        for (std::size_t j = 0; j < MK; ++j) t.table[j] = inner[j] + block[j];
        // The coarse distance counts once per code: in subspace 0's row.
        for (std::size_t j = 0; j < K; ++j) t.table[j] += p.distance;
    } else {
        const float* c = centroids_.data() + static_cast<std::size_t>(p.list) * dim_;
        detail::residual(query, c, dim_, t.residual.data());
        if (mode == Scoring::Sdc) {
            pq.encode_into(t.residual, t.qcode.data(), nullptr);
            // Row q[s] of each subspace's symmetric table: summing it over a
            // code gives exactly distance_sdc(q, code), in the same order.
            const float* sdc_table = pq.sdc_table().data();
            for (std::size_t s = 0; s < M; ++s) t.rows[s] = sdc_table + (s * K + t.qcode[s]) * K;
            return;
        }
        pq.compute_adc_table(t.residual, t.table);
    }
    for (std::size_t s = 0; s < M; ++s) t.rows[s] = t.table.data() + s * K;
}

void IVFIndex::probe_rows_pair(Scoring mode, const float* const* queries, const float* const* inner,
                               const Probe* const* p, ProbeScratch* t) const {
    const std::size_t M = pq_->num_subspaces();
    const std::size_t K = pq_->centroids_per_subspace();
    const std::size_t MK = M * K;
    if (mode == Scoring::Precomputed) {
        // probe_rows' sums, the list's block read once for both.
        const float* block = precomputed_.data() + static_cast<std::size_t>(p[0]->list) * MK;
        float* __restrict t0 = t[0].table.data();
        float* __restrict t1 = t[1].table.data();
        const float* in0 = inner[0];
        const float* in1 = inner[1];
        for (std::size_t j = 0; j < MK; ++j) {
            t0[j] = in0[j] + block[j];
            t1[j] = in1[j] + block[j];
        }
        for (std::size_t j = 0; j < K; ++j) {
            t0[j] += p[0]->distance;
            t1[j] += p[1]->distance;
        }
    } else if (mode != Scoring::Adc) {
        for (std::size_t i = 0; i < 2; ++i) probe_rows(mode, queries[i], inner[i], *p[i], t[i]);
        return;
    } else {
        for (std::size_t i = 0; i < 2; ++i) {
            const float* c = centroids_.data() + static_cast<std::size_t>(p[i]->list) * dim_;
            detail::residual(queries[i], c, dim_, t[i].residual.data());
        }
        pq_->compute_adc_tables(t[0].residual, t[1].residual, t[0].table, t[1].table);
    }
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t s = 0; s < M; ++s) t[i].rows[s] = t[i].table.data() + s * K;
}

std::vector<Neighbor> IVFIndex::scan(std::span<const float> query, std::span<const Probe> probes, std::size_t k,
                                     const SlotFilter* filter) const {
    if (k == 0) return {};
    const Scoring mode = scoring();

    // Entries the probes can offer: bounds the candidate reserve (k itself is
    // unbounded) and sizes the per-scan score buffer.
    std::size_t offered = 0;
    std::size_t longest = 0;
    for (const Probe& p : probes) {
        auto it = lists_.find(p.list);
        if (it == lists_.end()) continue;
        const std::size_t e = it->second.ids.size();
        offered = offered > kSizeMax - e ? kSizeMax : offered + e;
        longest = std::max(longest, e);
    }
    ScanSelection selection(id_map_, k, offered, filter);

    // Per-scan buffers, reused for every probed list.
    ProbeScratch scratch;
    fit_scratch(scratch);
    std::vector<float> inner;
    std::vector<float> scores(longest);
    if (mode == Scoring::Precomputed) {
        inner.resize(scratch.table.size());
        pq_->compute_inner_table(query, inner);
    }

    for (const Probe& p : probes) {
        auto it = lists_.find(p.list);
        if (it == lists_.end()) continue;
        const InvertedList& list = it->second;
        const std::size_t E = list.ids.size();
        if (mode == Scoring::Vectors) {
            score_vectors(query.data(), list.vectors.data(), E, dim_, scores.data());
        } else {
            probe_rows(mode, query.data(), inner.data(), p, scratch);
            score_codes(scratch.rows.data(), list.codes.data(), E, scratch.rows.size(), scores.data());
        }
        selection.offer_run(scores.data(), list.ids.data(), E);
    }
    return selection.finish();
}

std::vector<std::vector<Neighbor>> IVFIndex::search(const float* queries, std::size_t n, std::size_t k,
                                                    const SlotFilter* const* filters) const {
    check_trained();
    check_filters(filters, n);
    std::vector<std::vector<Neighbor>> results(n);
    if (n == 0 || k == 0) return results;
    if (n == 1) {
        const std::span<const float> x(queries, dim_);
        const std::vector<Probe> probes = coarse(x);
        results[0] = scan(x, probes, k, filters != nullptr ? filters[0] : nullptr);
        return results;
    }
    const std::size_t block = query_block_size(nlist_);
    std::vector<Probe> probes(std::min(block, n) * nprobe_);
    detail::Progress progress("query", "queries", n);
    for (std::size_t s = 0; s < n; s += block) {
        const std::size_t f = std::min(block, n - s);
        coarse_batch(queries + s * dim_, f, probes.data());
        const SlotFilter* const* block_filters = filters != nullptr ? filters + s : nullptr;
        if (nprobe_ == 1 && scoring() == Scoring::Vectors)
            scan_one_probe(queries + s * dim_, f, probes.data(), k, results.data() + s, progress, block_filters);
        else
            scan_list_major(queries + s * dim_, f, probes.data(), k, results.data() + s, progress, block_filters);
    }
    return results;
}

std::size_t IVFIndex::chunk_queries(std::size_t inner_floats, std::size_t nlist, std::size_t nprobe) {
    if (inner_floats == 0) return kSizeMax;
    // A chunk's inner tables stay in a core's second-level cache while its
    // lists are scored (each pair's table reads its query's), unless that
    // leaves fewer than kPairsPerList (query, probe) pairs per list, which
    // share the list's transposed codes and block.
    const std::size_t by_cache = kInnerChunkBytes / saturating_mul(inner_floats, sizeof(float));
    const std::size_t by_pairs = saturating_mul(kPairsPerList, nlist) / std::max<std::size_t>(nprobe, 1);
    return std::max<std::size_t>({1, by_cache, by_pairs});
}

std::size_t IVFIndex::query_block_size(std::size_t nlist) {
    if (nlist == 0) return kMaxBlockQueries;
    const std::size_t by_bytes = kBlockScoreBytes / saturating_mul(nlist, 4);
    return std::max<std::size_t>(1, std::min(by_bytes, kMaxBlockQueries));
}

void IVFIndex::scan_one_probe(const float* queries, std::size_t n, const Probe* probes, std::size_t k,
                              std::vector<Neighbor>* out, detail::Progress& progress,
                              const SlotFilter* const* filters) const {
    // Queries grouped by list, in query order.
    std::vector<std::uint32_t> first, order;
    group_by_list(probes, n, nlist_, first, order);
    // Lists that never received an entry answer their queries with nothing
    // (out[i] stays empty).
    std::vector<std::pair<std::uint16_t, const InvertedList*>> touched;
    std::size_t unlisted = 0;
    for (std::size_t l = 0; l < nlist_; ++l) {
        if (first[l + 1] == first[l]) continue;
        if (const InvertedList* lst = list(static_cast<std::uint16_t>(l)))
            touched.emplace_back(static_cast<std::uint16_t>(l), lst);
        else
            unlisted += first[l + 1] - first[l];
    }
    progress.advance(unlisted);

    detail::parallel_for(touched.size(), [&](std::size_t g) {
        progress.check();
        const auto [l, lst] = touched[g];
        const std::size_t E = lst->ids.size();
        const std::uint32_t* ids = lst->ids.data();
        const float* vecs = lst->vectors.data();
        const std::uint32_t* members = order.data() + first[l];
        const std::size_t m = first[l + 1] - first[l];
        auto selection = [&](std::uint32_t i) {
            return ScanSelection(id_map_, k, E, filters != nullptr ? filters[i] : nullptr);
        };
        std::size_t j = 0;
        for (; j + 4 <= m; j += 4) {
            const std::uint32_t qi[4] = {members[j], members[j + 1], members[j + 2], members[j + 3]};
            const float* q[4] = {queries + qi[0] * dim_, queries + qi[1] * dim_, queries + qi[2] * dim_,
                                 queries + qi[3] * dim_};
            ScanSelection sel[4] = {selection(qi[0]), selection(qi[1]), selection(qi[2]), selection(qi[3])};
            float d[4];
            for (std::size_t e = 0; e < E; ++e) {
                prefetch_ahead(vecs, e * dim_, dim_, E * dim_);
                detail::l2_distance_avx2_x4(q, vecs + e * dim_, dim_, d);
                for (std::size_t t = 0; t < 4; ++t) sel[t].offer(d[t], ids[e]);
            }
            for (std::size_t t = 0; t < 4; ++t) out[qi[t]] = sel[t].finish();
        }
        constexpr std::size_t kBlock = 64;  // a multiple of score_vectors' four
        float d[kBlock];
        for (; j < m; ++j) {
            const std::uint32_t qi = members[j];
            ScanSelection sel = selection(qi);
            for (std::size_t e0 = 0; e0 < E; e0 += kBlock) {
                const std::size_t b = std::min(kBlock, E - e0);
                score_vectors(queries + qi * dim_, vecs + e0 * dim_, b, dim_, d, E - e0);
                for (std::size_t e = 0; e < b; ++e) sel.offer(d[e], ids[e0 + e]);
            }
            out[qi] = sel.finish();
        }
        progress.advance(m);
    });
}

// List-major search of n queries with nprobe probes each. Every probed list
// is read once for all the queries that probe it: its entries are scored
// against those queries with the exact kernels (vectors) or against each
// query's own table for that list, built as scan() builds it (codes), into one
// distance run per (query, probe). Each query then offers its runs in its own
// probe order to its own selection, which is exactly what scan() would have
// offered it. Queries go in chunks whose runs (and, in Precomputed mode, inner
// tables) fit kListMajorFloats (at least one query), of at most
// chunk_queries() queries.
void IVFIndex::scan_list_major(const float* queries, std::size_t n, const Probe* probes, std::size_t k,
                               std::vector<Neighbor>* out, detail::Progress& progress,
                               const SlotFilter* const* filters) const {
    const std::size_t P = nprobe_;
    const Scoring mode = scoring();
    const std::size_t M = pq_ ? pq_->num_subspaces() : 0;
    const std::size_t MK = M * (pq_ ? pq_->centroids_per_subspace() : 0);
    const std::size_t inner_floats = mode == Scoring::Precomputed ? MK : 0;
    if (mode == Scoring::Sdc) pq_->sdc_table();  // built once, before the workers ask for it
    std::vector<const InvertedList*> probed(n * P);
    std::vector<std::size_t> run(n * P + 1);
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> order;
    // One distance buffer for every chunk (grown, never shrunk): every float
    // is written before it is read.
    std::unique_ptr<float[]> dist;
    std::size_t dist_floats = 0;
    std::vector<float> inner;
    // Every list's record by number, from one walk of the list map (a probe
    // names its list by number; far more probes than lists at nprobe > 1).
    std::vector<const InvertedList*> by_number(nlist_, nullptr);
    for (const auto& [key, lst] : lists_) by_number[key] = &lst;
    for (std::size_t i = 0; i < n * P; ++i) probed[i] = by_number[probes[i].list];
    const std::size_t max_chunk = chunk_queries(inner_floats, nlist_, P);

    for (std::size_t a = 0; a < n;) {
        // Chunk [a, b): offsets of every (query, probe) run.
        std::size_t b = a, total = 0;
        while (b < n) {
            std::size_t len = inner_floats;
            for (std::size_t t = 0; t < P; ++t)
                if (const InvertedList* l = probed[b * P + t]) len += l->ids.size();
            if (b > a && (b - a >= max_chunk || total + (b - a) * inner_floats + len > kListMajorFloats)) break;
            for (std::size_t t = 0; t < P; ++t) {
                run[(b - a) * P + t] = total;
                if (const InvertedList* l = probed[b * P + t]) total += l->ids.size();
            }
            ++b;
        }
        const std::size_t pairs = (b - a) * P;
        run[pairs] = total;
        if (total > dist_floats) {
            dist.reset();
            dist = std::make_unique_for_overwrite<float[]>(total);
            dist_floats = total;
        }
        if (inner_floats != 0) {
            inner.resize((b - a) * inner_floats);
            detail::parallel_for(b - a, [&](std::size_t i) {
                pq_->compute_inner_table(std::span<const float>(queries + (a + i) * dim_, dim_),
                                         std::span<float>(inner.data() + i * inner_floats, inner_floats));
            });
        }

        // Pairs grouped by list, in pair order.
        group_by_list(probes + a * P, pairs, nlist_, first, order);
        // With several workers, largest tasks (entries times pairs) claimed
        // first, so the last claims are short and no worker idles long
        // behind a long list at the end; ties in list order. The order of
        // tasks changes no answer: each writes only its own pairs' runs.
        std::vector<std::pair<std::size_t, std::uint16_t>> by_work;
        for (std::size_t l = 0; l < nlist_; ++l)
            if (first[l + 1] > first[l])
                if (const InvertedList* lst = by_number[l])
                    by_work.emplace_back(lst->ids.size() * (first[l + 1] - first[l]), static_cast<std::uint16_t>(l));
        if (detail::worker_limit() > 1)
            std::sort(by_work.begin(), by_work.end(), [](const auto& x, const auto& y) {
                return x.first > y.first || (x.first == y.first && x.second < y.second);
            });
        std::vector<std::uint16_t> touched(by_work.size());
        for (std::size_t g = 0; g < by_work.size(); ++g) touched[g] = by_work[g].second;

        detail::parallel_for(touched.size(), [&](std::size_t g) {
            progress.check();
            const std::uint16_t l = touched[g];
            const InvertedList& lst = *by_number[l];
            const std::size_t E = lst.ids.size();
            const std::uint32_t* members = order.data() + first[l];
            const std::size_t m = first[l + 1] - first[l];
            if (mode != Scoring::Vectors) {
                scan_codes(mode, lst, queries + a * dim_, probes + a * P, inner.data(), members, m, run.data(),
                           dist.get());
                return;
            }
            const float* vecs = lst.vectors.data();
            // Four queries per kernel call while four remain; the rest one at
            // a time, four entries per call.
            std::size_t j = 0;
            float d[4];
            for (; j + 4 <= m; j += 4) {
                const float* q[4];
                float* dst[4];
                for (std::size_t t = 0; t < 4; ++t) {
                    const std::uint32_t pair = members[j + t];
                    q[t] = queries + (a + pair / P) * dim_;
                    dst[t] = dist.get() + run[pair];
                }
                for (std::size_t e = 0; e < E; ++e) {
                    prefetch_ahead(vecs, e * dim_, dim_, E * dim_);
                    detail::l2_distance_avx2_x4(q, vecs + e * dim_, dim_, d);
                    dst[0][e] = d[0];
                    dst[1][e] = d[1];
                    dst[2][e] = d[2];
                    dst[3][e] = d[3];
                }
            }
            for (; j < m; ++j) {
                const std::uint32_t pair = members[j];
                score_vectors(queries + (a + pair / P) * dim_, vecs, E, dim_, dist.get() + run[pair]);
            }
        });

        detail::parallel_for(b - a, [&](std::size_t i) {
            ScanSelection selection(id_map_, k, run[(i + 1) * P] - run[i * P],
                                    filters != nullptr ? filters[a + i] : nullptr);
            for (std::size_t t = 0; t < P; ++t) {
                const InvertedList* lst = probed[(a + i) * P + t];
                if (lst == nullptr) continue;
                selection.offer_run(dist.get() + run[i * P + t], lst->ids.data(), lst->ids.size());
            }
            out[a + i] = selection.finish();
            progress.advance(1);
        });
        a = b;
    }
}

// One list's codes against the m (query, probe) pairs of a chunk that probe
// it (members: pair numbers; pair i is query i / nprobe of the chunk, probe
// i). ADC, plain or precomputed, takes the pairs eight at a time while at
// least kMinTableLanes remain: their tables are built interleaved and each
// code byte is looked up once for all eight. The rest (and SDC) go two at a
// time over codes transposed once, each pair's table built just before its
// scoring, so both tables are still in cache.
void IVFIndex::scan_codes(Scoring mode, const InvertedList& lst, const float* queries, const Probe* probes,
                          const float* inner, const std::uint32_t* members, std::size_t m, const std::size_t* run,
                          float* dist) const {
    const std::size_t P = nprobe_;
    const std::size_t M = pq_->num_subspaces();
    const std::size_t MK = M * pq_->centroids_per_subspace();
    const std::size_t E = lst.ids.size();
    const std::size_t stride = (E + 7) / 8 * 8;
    // Per-thread buffers, sized once per shape rather than per list.
    struct CodeScratch {
        std::vector<std::uint8_t> codes_t;
        ProbeScratch pair[2];
    };
    const auto query_of = [&](std::uint32_t pair) { return queries + pair / P * dim_; };
    const auto inner_of = [&](std::uint32_t pair) {
        return mode == Scoring::Precomputed ? inner + pair / P * MK : nullptr;
    };
    std::size_t j = 0;
    const std::size_t min_lanes = mode == Scoring::Adc || mode == Scoring::Precomputed ? kMinTableLanes : kSizeMax;
    if (m - j >= min_lanes) {
        // Eight pairs' tables built and read together, interleaved (for ADC
        // from the residuals transposed to coordinate-major), the last real
        // pair standing in for lanes beyond the list's pairs (computed, never
        // stored).
        const std::size_t K = pq_->centroids_per_subspace();
        struct LaneScratch {
            std::vector<float> x_t, tables, residual;
        };
        static thread_local LaneScratch lanes_scratch;
        LaneScratch& ls = lanes_scratch;
        if (ls.x_t.size() < dim_ * 8) ls.x_t.resize(dim_ * 8);
        if (ls.tables.size() < MK * 8) ls.tables.resize(MK * 8);
        if (ls.residual.size() < dim_) ls.residual.resize(dim_);
        const std::size_t list = probes[members[0]].list;
        const float* centroid = centroids_.data() + list * dim_;
        while (m - j >= min_lanes) {
            const std::size_t lanes = std::min<std::size_t>(8, m - j);
            float* dst[8];
            const float* in[8];
            float coarse[8];
            for (std::size_t r = 0; r < 8; ++r) {
                const std::uint32_t pair = members[j + std::min(r, lanes - 1)];
                dst[r] = dist + run[pair];
                if (mode == Scoring::Precomputed) {
                    in[r] = inner_of(pair);
                    coarse[r] = probes[pair].distance;
                    continue;
                }
                detail::residual(query_of(pair), centroid, dim_, ls.residual.data());
                for (std::size_t d = 0; d < dim_; ++d) ls.x_t[d * 8 + r] = ls.residual[d];
            }
            if (mode == Scoring::Precomputed)
                precomputed_tables_x8(in, precomputed_.data() + list * MK, coarse, M, K, ls.tables.data());
            else
                pq_->compute_adc_tables_x8(ls.x_t.data(), ls.tables.data());
            score_codes_x8(ls.tables.data(), K, lst.codes.data(), E, M, dst, lanes);
            j += lanes;
        }
    }
    if (j == m) return;
    static thread_local CodeScratch scratch;
    if (scratch.codes_t.size() < M * stride) scratch.codes_t.resize(M * stride);
    fit_scratch(scratch.pair[0]);
    fit_scratch(scratch.pair[1]);
    std::uint8_t* codes_t = scratch.codes_t.data();
    transpose_codes(lst.codes.data(), E, M, stride, codes_t);
    for (; j + 2 <= m; j += 2) {
        const std::uint32_t a = members[j], b = members[j + 1];
        const float* q[2] = {query_of(a), query_of(b)};
        const float* in[2] = {inner_of(a), inner_of(b)};
        const Probe* p[2] = {probes + a, probes + b};
        probe_rows_pair(mode, q, in, p, scratch.pair);
        float* dst[2] = {dist + run[a], dist + run[b]};
        const float* const* rows[2] = {scratch.pair[0].rows.data(), scratch.pair[1].rows.data()};
        score_codes_multi<2>(rows, codes_t, stride, E, M, dst);
    }
    if (j < m) {
        const std::uint32_t a = members[j];
        probe_rows(mode, query_of(a), inner_of(a), probes[a], scratch.pair[0]);
        float* dst[1] = {dist + run[a]};
        const float* const* rows[1] = {scratch.pair[0].rows.data()};
        score_codes_multi<1>(rows, codes_t, stride, E, M, dst);
    }
}

// ---- precomputed list tables ------------------------------------------------

std::vector<float> IVFIndex::precomputed_for(const PQCodebook* pq, const std::vector<float>& centroids) const {
    std::vector<float> tables;
    if (pq == nullptr) return tables;
    const std::size_t MK = pq->num_subspaces() * pq->centroids_per_subspace();
    const std::size_t total = saturating_mul(nlist_, MK);
    if (total > kPrecomputedCapBytes / sizeof(float)) return tables;
    tables.resize(total, 0.0f);
    detail::parallel_for(nlist_, [&](std::size_t l) {
        pq->compute_list_term(std::span<const float>(centroids.data() + l * dim_, dim_),
                              std::span<float>(tables.data() + l * MK, MK));
    });
    return tables;
}

void IVFIndex::build_precomputed() {
    std::vector<float> tables;
    if (use_precomputed_ && trained_) tables = precomputed_for(pq_.get(), centroids_);
    precomputed_ = std::move(tables);
}

// ---- persistence ------------------------------------------------------------

void IVFIndex::save(std::ostream& out) const { save_versioned(out, file_version()); }

void IVFIndex::save_versioned(std::ostream& out, std::uint32_t version) const {
    detail::write_header(out, detail::FileKind::IVF, version);
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, nlist_);
    detail::write_pod<std::uint64_t>(out, nprobe_);
    detail::write_pod<std::uint64_t>(out, id_map_.slots());
    detail::write_pod<std::uint8_t>(out, trained_ ? 1 : 0);
    detail::write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(pq_distance_));
    detail::write_vec(out, centroids_);
    detail::write_pod<std::uint8_t>(out, pq_ ? 1 : 0);
    if (pq_) pq_->save(out);
    for (std::size_t l = 0; l < nlist_; ++l) {
        auto it = lists_.find(static_cast<std::uint16_t>(l));
        if (it == lists_.end()) {
            detail::write_pod<std::uint64_t>(out, 0);  // no ids
            detail::write_pod<std::uint64_t>(out, 0);  // no entries
            continue;
        }
        detail::write_vec(out, it->second.ids);
        if (pq_) detail::write_vec(out, it->second.codes);
        else detail::write_vec(out, it->second.vectors);
    }
    id_map_.save(out, version);
}

std::unique_ptr<IVFIndex> IVFIndex::load_body(std::istream& in, std::uint32_t version) {
    using detail::read_pod;
    using detail::read_vec;
    using detail::throw_corrupt;

    const auto dim = read_pod<std::uint64_t>(in);
    const auto nlist = read_pod<std::uint64_t>(in);
    const auto nprobe = read_pod<std::uint64_t>(in);
    const auto slot_count = read_pod<std::uint64_t>(in);
    const auto trained = read_pod<std::uint8_t>(in);
    const auto pq_distance = read_pod<std::uint8_t>(in);
    if (dim == 0 || slot_count > detail::IdMap::kMaxSlots || trained > 1) throw_corrupt("invalid IVFIndex shape");

    std::unique_ptr<IVFIndex> index(new IVFIndex(dim, nlist, 1, false, false));
    if (dim > std::numeric_limits<std::uint64_t>::max() / nlist) throw_corrupt("invalid IVFIndex shape");
    index->set_nprobe(nprobe);
    index->centroids_ = read_vec<float>(in, nlist * dim);
    if (pq_distance > 1) throw_corrupt("invalid IVFIndex shape");
    if (!trained && slot_count != 0) throw_corrupt("invalid IVFIndex shape");
    if (trained ? index->centroids_.size() != nlist * dim : !index->centroids_.empty())
        throw_corrupt("invalid IVFIndex shape");

    const auto has_codebook = read_pod<std::uint8_t>(in);
    std::size_t M = 0;
    std::size_t K = 0;
    if (has_codebook != 0) {
        index->pq_ = PQCodebook::load(in);
        if (index->pq_->dim() != dim) throw_corrupt("invalid IVFIndex shape");
        M = index->pq_->num_subspaces();
        K = index->pq_->centroids_per_subspace();
    }

    std::uint64_t total = 0;
    for (std::size_t l = 0; l < nlist; ++l) {
        std::vector<std::uint32_t> ids = read_vec<std::uint32_t>(in, slot_count);
        const std::size_t c = ids.size();
        std::vector<std::uint8_t> codes;
        std::vector<float> vectors;
        if (index->pq_) {
            const std::size_t want = saturating_mul(c, M);
            codes = read_vec<std::uint8_t>(in, want);
            if (codes.size() != want) throw_corrupt("IVF code length mismatch");
        } else {
            const std::size_t want = saturating_mul(c, dim);
            vectors = read_vec<float>(in, want);
            if (vectors.size() != want) throw_corrupt("IVF vector length mismatch");
        }
        if (c > 0) {
            for (const std::uint32_t slot : ids)
                if (slot >= slot_count) throw_corrupt("IVF id out of range");
            // A code byte of K or more would index past its subspace's table row.
            if (index->pq_ && K < 256)
                for (const std::uint8_t b : codes)
                    if (b >= K) throw_corrupt("IVF code out of range");
            InvertedList& list = index->lists_[static_cast<std::uint16_t>(l)];
            list.ids = std::move(ids);
            list.codes = std::move(codes);
            list.vectors = std::move(vectors);
        }
        total += c;
    }
    if (total != slot_count) throw_corrupt("invalid IVFIndex shape");

    // Every slot must sit in exactly one list. The total matches the slot
    // count here, so this bitmap is bounded by the entries actually read.
    {
        std::vector<bool> seen(slot_count, false);
        for (const auto& [key, list] : index->lists_) {
            for (const std::uint32_t slot : list.ids) {
                if (seen[slot]) throw_corrupt("IVF duplicate slot");
                seen[slot] = true;
            }
        }
    }

    index->trained_ = trained == 1;
    index->pq_distance_ = static_cast<PQDistance>(pq_distance);
    if (version < 2) {
        index->id_map_.add(slot_count, nullptr);
    } else {
        index->id_map_ = detail::IdMap::load(in, slot_count, version);
    }
    index->build_precomputed();
    return index;
}

}  // namespace tarn
