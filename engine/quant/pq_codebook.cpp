#include "quant/pq_codebook.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "kernels/distance.h"
#include "quant/kmeans.h"
#include "core/parallel.h"
#include "io/serialize.h"

namespace tarn {

void PQCodebook::check_shape(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace) {
    if (dim == 0 || num_subspaces == 0) throw std::invalid_argument("dim and num_subspaces must be >= 1");
    if (dim % num_subspaces != 0) throw std::invalid_argument("dim must be divisible by num_subspaces");
    if (centroids_per_subspace < 1 || centroids_per_subspace > 256)
        throw std::invalid_argument("centroids_per_subspace must be in [1, 256]");
}

PQCodebook::PQCodebook(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace)
    : dim_(dim), num_subspaces_(num_subspaces), subspace_dim_(0), centroids_per_subspace_(centroids_per_subspace) {
    check_shape(dim, num_subspaces, centroids_per_subspace);
    subspace_dim_ = dim / num_subspaces;
    // K * dim must not wrap: a wrapped size would give arrays shorter than
    // the loops that index them. No such array could be allocated anyway.
    if (dim > centroids_.max_size() / centroids_per_subspace) throw std::bad_alloc();
    centroids_.assign(centroids_per_subspace * dim, 0.0f);
    centroids_by_dim_.assign(centroids_per_subspace * dim, 0.0f);
}

PQCodebook::PQCodebook(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace,
                       std::vector<float> centroids)
    : dim_(dim),
      num_subspaces_(num_subspaces),
      subspace_dim_(dim / num_subspaces),
      centroids_per_subspace_(centroids_per_subspace),
      centroids_(std::move(centroids)),
      centroids_by_dim_(centroids_.size()) {}

void PQCodebook::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                       std::optional<std::uint32_t> seed) {
    const std::size_t K = centroids_per_subspace_;
    const std::size_t S = subspace_dim_;
    if (n < K) throw std::invalid_argument("training set must have at least centroids_per_subspace_ vectors");
    // k-means reads n full rows through the pointer; a shorter span would be
    // read past its end.
    if (n > data.size() / dim_) throw std::invalid_argument("training data holds fewer than n rows");

    detail::Progress progress("PQ k-means", "iterations", num_subspaces_ * max_iters);
    // Subspaces train on the engine's threads, each with small products: a
    // team of BLAS threads per product would only oversubscribe the cores.
    // With a single subspace (or thread) the k-means spreads its own blocks.
    std::optional<detail::SerialBlas> serial;
    const bool per_subspace = std::min(detail::worker_limit(), num_subspaces_) > 1;
    if (per_subspace) serial.emplace();
    const auto blocks = per_subspace ? detail::BlockThreads::caller : detail::BlockThreads::engine;
    detail::parallel_for(num_subspaces_, [&](std::size_t m) {
        std::optional<std::uint32_t> sub_seed;
        if (seed) sub_seed = static_cast<std::uint32_t>(*seed + static_cast<std::uint32_t>(m));  // wraps mod 2^32
        // The subspace's columns copied out: every pass of the k-means then
        // reads n * S contiguous floats instead of a slice of every row's
        // cache lines. A column slice clusters exactly like its copy.
        std::vector<float> slice(n * S);
        for (std::size_t i = 0; i < n; ++i)
            std::copy_n(data.data() + i * dim_ + m * S, S, slice.data() + i * S);
        const detail::KMeansResult r =
            detail::kmeans(slice.data(), n, S, S, K, max_iters, sub_seed, &progress, blocks);
        std::copy(r.centroids.begin(), r.centroids.end(), centroids_.begin() + m * K * S);
    });
    build_tables();
}

void PQCodebook::build_tables() {
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_, S = subspace_dim_;
    std::vector<float> by_dim(M * K * S);
    for (std::size_t m = 0; m < M; ++m)
        for (std::size_t j = 0; j < K; ++j)
            for (std::size_t d = 0; d < S; ++d) by_dim[m * K * S + d * K + j] = centroids_[(m * K + j) * S + d];
    centroids_by_dim_ = std::move(by_dim);
    std::vector<float>().swap(sdc_table_);
    sdc_ready_.store(false, std::memory_order_relaxed);
    trained_ = true;
}

const std::vector<float>& PQCodebook::sdc_table() const {
    if (sdc_ready_.load(std::memory_order_acquire) || !trained_) return sdc_table_;
    std::lock_guard<std::mutex> lock(sdc_mutex_);
    if (sdc_ready_.load(std::memory_order_relaxed)) return sdc_table_;
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_, S = subspace_dim_;
    std::vector<float> sdc(M * K * K, 0.0f);
    for (std::size_t m = 0; m < M; ++m) {
        float* table = sdc.data() + m * K * K;
        for (std::size_t d = 0; d < S; ++d) {
            const float* col = centroids_by_dim_.data() + m * K * S + d * K;
            for (std::size_t a = 0; a < K; ++a) {
                const float ca = col[a];
                float* __restrict row = table + a * K;
                for (std::size_t b = 0; b < K; ++b) {
                    const float diff = ca - col[b];
                    row[b] = std::fma(diff, diff, row[b]);
                }
            }
        }
    }
    sdc_table_ = std::move(sdc);
    sdc_ready_.store(true, std::memory_order_release);
    return sdc_table_;
}

namespace {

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

// The ADC term: (x - c)^2 + acc, the difference rounded, then fused.
const auto adc_term = [](float xv, float c, float acc) {
    const float diff = xv - c;
    return std::fma(diff, diff, acc);
};
const auto adc_vterm = [](__m256 xv, __m256 c, __m256 acc) {
    const __m256 diff = _mm256_sub_ps(xv, c);
    return _mm256_fmadd_ps(diff, diff, acc);
};

}  // namespace

void PQCodebook::compute_adc_table(std::span<const float> x, std::span<float> out) const {
    const float* v[1] = {x.data()};
    float* o[1] = {out.data()};
    fill_table<1>(centroids_by_dim_.data(), num_subspaces_, centroids_per_subspace_, subspace_dim_, v, o, adc_term,
                  adc_vterm);
}

void PQCodebook::compute_adc_tables(std::span<const float> x0, std::span<const float> x1, std::span<float> out0,
                                    std::span<float> out1) const {
    const float* v[2] = {x0.data(), x1.data()};
    float* o[2] = {out0.data(), out1.data()};
    fill_table<2>(centroids_by_dim_.data(), num_subspaces_, centroids_per_subspace_, subspace_dim_, v, o, adc_term,
                  adc_vterm);
}

void PQCodebook::compute_adc_tables_x8(const float* x_t, float* out) const {
    // Lane r of every vector is vector r: each entry gets adc_vterm's
    // subtract and fused multiply-add for d = 0 .. S-1 in order, starting
    // from 0, exactly as compute_adc_table forms it. Each centroid
    // coordinate is broadcast once for the eight vectors; four centroids
    // run side by side so both FMA ports have independent chains.
    const std::size_t K = centroids_per_subspace_;
    const std::size_t S = subspace_dim_;
    const float* cent = centroids_.data();
    for (std::size_t m = 0; m < num_subspaces_; ++m) {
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
}

void PQCodebook::compute_inner_table(std::span<const float> x, std::span<float> out) const {
    // The factor -2x is formed first, then fused with the centroid coordinate.
    const float* v[1] = {x.data()};
    float* o[1] = {out.data()};
    fill_table<1>(centroids_by_dim_.data(), num_subspaces_, centroids_per_subspace_, subspace_dim_, v, o,
               [](float xv, float c, float acc) { return std::fma(-2.0f * xv, c, acc); },
               [](__m256 xv, __m256 c, __m256 acc) {
                   return _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(-2.0f), xv), c, acc);
               });
}

void PQCodebook::compute_list_term(std::span<const float> y, std::span<float> out) const {
    // 2y + c is rounded before the product: c * (2y + c) + acc, fused once.
    const float* v[1] = {y.data()};
    float* o[1] = {out.data()};
    fill_table<1>(centroids_by_dim_.data(), num_subspaces_, centroids_per_subspace_, subspace_dim_, v, o,
               [](float yv, float c, float acc) { return std::fma(c, 2.0f * yv + c, acc); },
               [](__m256 yv, __m256 c, __m256 acc) {
                   return _mm256_fmadd_ps(c, _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(2.0f), yv), c), acc);
               });
}

namespace {

// Code of one subspace slice v (S floats) against the by-dimension centroids
// cb (entry d * K + j). Every score is the ADC table entry, formed by the same
// operations in the same order: 0, then for d = 0 .. S-1, diff = v[d] - c and
// acc = fma(diff, diff, acc); eight centroids share a vector, each lane
// running its own chain, so the scores are those of compute_adc_table bit
// for bit. The code is the lowest centroid at the minimum of the scores
// that are not NaN, or 0 when score 0 is NaN or no score is below +inf: the
// scan "best = s[0]; take s[j] if s[j] < best; then the first j with
// s[j] == best" gives exactly that.
std::uint8_t encode_slice(const float* v, const float* cb, std::size_t K, std::size_t S) {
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

}  // namespace

void PQCodebook::encode_batch(const float* x, std::size_t n, std::uint8_t* out) const {
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_, S = subspace_dim_;
    // Subspace by subspace, so one subspace's K * S centroids stay in the
    // first-level cache while every row of the block is coded against them.
    for (std::size_t m = 0; m < M; ++m) {
        const float* cb = centroids_by_dim_.data() + m * K * S;
        for (std::size_t i = 0; i < n; ++i) out[i * M + m] = encode_slice(x + i * dim_ + m * S, cb, K, S);
    }
}

void PQCodebook::encode_into(std::span<const float> x, std::uint8_t* out, float* /*scratch*/) const {
    encode_batch(x.data(), 1, out);
}

void PQCodebook::decode(const std::uint8_t* code, float* out) const {
    const std::size_t S = subspace_dim_;
    for (std::size_t m = 0; m < num_subspaces_; ++m) {
        const float* c = centroids_.data() + (m * centroids_per_subspace_ + code[m]) * S;
        std::copy(c, c + S, out + m * S);
    }
}

std::vector<std::uint8_t> PQCodebook::encode(std::span<const float> x) const {
    std::vector<std::uint8_t> code(num_subspaces_);
    encode_batch(x.data(), 1, code.data());
    return code;
}

float PQCodebook::distance_sdc(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    if (!trained_) throw std::logic_error("codebook has not been trained");
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_;
    const float* table = sdc_table().data();
    float s = 0.0f;
    for (std::size_t m = 0; m < M; ++m) s += table[m * K * K + std::size_t{a[m]} * K + b[m]];
    return s;
}

void PQCodebook::save(std::ostream& out) const {
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, num_subspaces_);
    detail::write_pod<std::uint64_t>(out, centroids_per_subspace_);
    detail::write_vec(out, centroids_);
}

std::unique_ptr<PQCodebook> PQCodebook::load(std::istream& in) {
    const auto dim = detail::read_pod<std::uint64_t>(in);
    const auto num_subspaces = detail::read_pod<std::uint64_t>(in);
    const auto centroids_per_subspace = detail::read_pod<std::uint64_t>(in);
    check_shape(dim, num_subspaces, centroids_per_subspace);

    // The centroids are read before anything is sized from the header, so a
    // hostile dim cannot allocate more than the stream actually holds. A
    // product K * dim that does not fit in 64 bits matches no stored length.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const bool wraps = dim > kMax / centroids_per_subspace;
    const std::uint64_t expected = wraps ? kMax : centroids_per_subspace * dim;
    std::vector<float> centroids = detail::read_vec<float>(in, expected);
    if (wraps || centroids.size() != expected) detail::throw_corrupt("unexpected number of centroids");

    std::unique_ptr<PQCodebook> cb(
        new PQCodebook(dim, num_subspaces, centroids_per_subspace, std::move(centroids)));
    cb->build_tables();
    return cb;
}

}  // namespace tarn
