// IVFIndex's probe selection: coarse() for one query, coarse_batch() for
// many, with the same probes bit for bit. Lists are ranked under
// probe_metric(): L2 by the squared distance to the centroid, IP and COSINE
// by -q.c. Read-only; workers write only their own queries' probes.
#include "ivf/ivf_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <immintrin.h>

#include "core/parallel.h"
#include "kernels/distance.h"
#include "kernels/pq_scan.h"
#include "search/row_scoring.h"
#include "search/selection.h"

namespace tarn {
namespace {

using detail::Candidate;
using detail::candidate_less;

// Below this scale (squared L2: (|q| + |c|)^2; IP: |q| |c|) no partial sum
// of a kernel or of the product can overflow, so the error bound below
// holds; above it (or for non-finite norms) every list is scored exactly.
constexpr double kBoundedScale = 0x1p100;

// The Euclidean norm of x in double (four lanes, then the tail): every
// square is exact and every sum within about dim * 2^-53 relative, far
// inside the error allowance it scales; no float overflow or underflow.
double norm_of(const float* x, std::size_t dim) {
    __m256d acc = _mm256_setzero_pd();
    std::size_t d = 0;
    for (; d + 4 <= dim; d += 4) {
        const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(x + d));
        acc = _mm256_fmadd_pd(v, v, acc);
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc);
    double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; d < dim; ++d) s += static_cast<double>(x[d]) * static_cast<double>(x[d]);
    return std::sqrt(s);
}

// The smallest float at or above v; +inf above the float range.
float round_up_to_float(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, HUGE_VALF);
    return f;
}

}  // namespace

std::vector<IVFIndex::Probe> IVFIndex::coarse(std::span<const float> query) const {
    // The nprobe best (distance, list) pairs under the shared order, which
    // ranks NaN after every number.
    detail::TopK top(nprobe_);
    const Metric by = probe_metric();
    constexpr std::size_t kBlock = 64;
    float d[kBlock];
    for (std::size_t l0 = 0; l0 < nlist_; l0 += kBlock) {
        const std::size_t b = std::min(kBlock, nlist_ - l0);
        detail::score_vectors(by, query.data(), centroids_.data() + l0 * dim_, b, dim_, d);
        for (std::size_t j = 0; j < b; ++j) top.offer(Candidate{d[j], l0 + j});
    }
    std::vector<Candidate> best(top.size());
    top.drain_sorted(best.data());
    // Farthest first.
    std::vector<Probe> out;
    out.reserve(best.size());
    for (auto it = best.rbegin(); it != best.rend(); ++it)
        out.push_back(Probe{it->distance, static_cast<std::uint16_t>(it->slot)});
    return out;
}

// A BLAS product gives every (query, list) pair an approximate key a: the
// probe distance less the query's own |q|^2 for L2 (a = |c|^2 - 2 q.c, the
// product's q.c and a scalar sum for |c|^2), -q.c for IP. While nothing can
// overflow, a and the exact kernel's distance d (less |q|^2 for L2) both lie
// within
//     e = (4 * dim + 32) * 2^-24 * s + dim * 2^-120
// of the true value, s = (|q| + |c_max|)^2 for L2 and |q| |c_max| for IP: a
// dim-term dot product (or sum of squares) in any order, with or without
// fused steps, is within (4 * dim + 32) * 2^-24 * |q| |c| + dim * 2^-120 of
// the true one, and L2's key and distance are a few such sums of at most s
// in all (the same allowance as flat_search.cpp's). So |d - a| <= m = 2e.
// With A the nprobe-th smallest key, nprobe lists have d <= A + m, so the
// nprobe-th exact distance is at most A + m; a list with d at or below it
// has a <= d + m <= A + 2m. Every list with a <= A + 2m is scored again with
// coarse()'s kernel and the nprobe best exact (distance, list) are kept:
// exactly coarse()'s selection, a few more kernel calls than nprobe.
void IVFIndex::coarse_batch(const float* queries, std::size_t n, Probe* out) const {
    if (n == 0) return;
    const Metric by = probe_metric();
    const bool l2 = by == Metric::L2;
    std::vector<float> norms(l2 ? nlist_ : 0);
    double max_norm = 0.0;  // largest centroid norm; +inf if any is not finite
    for (std::size_t l = 0; l < nlist_; ++l) {
        const float* c = centroids_.data() + l * dim_;
        if (l2) {
            float s = 0.0f;
            for (std::size_t d = 0; d < dim_; ++d) s += c[d] * c[d];
            norms[l] = s;
        }
        const double r = norm_of(c, dim_);
        if (!(r <= max_norm)) max_norm = r == r ? r : HUGE_VAL;
    }
    const double rel = (4.0 * static_cast<double>(dim_) + 32.0) * 0x1p-24;
    const double abs_err = static_cast<double>(dim_) * 0x1p-120;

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
        std::vector<std::uint32_t> rescore;
        rescore.reserve(nlist_);
        std::vector<Candidate> exact;
        exact.reserve(nlist_);
        const std::size_t begin = g * group;
        const std::size_t end = std::min(n, begin + group);
        // Every float is written by the product before it is read.
        const auto scores = std::make_unique_for_overwrite<float[]>((end - begin) * nlist_);
        detail::product_nt(queries + begin * dim_, end - begin, dim_, centroids_.data(), nlist_, dim_, dim_,
                           scores.get(), nlist_);
        const __m256 sign = _mm256_set1_ps(-0.0f);
        for (std::size_t i = begin; i < end; ++i) {
            const float* qi = queries + i * dim_;
            // Every key in place of its product: L2 fma(-2, product, norm),
            // IP the product negated (the same rounding in the vector and
            // scalar forms).
            float* keys = scores.get() + (i - begin) * nlist_;
            const auto keys8 = [&](std::size_t l) {
                const __m256 p = _mm256_loadu_ps(keys + l);
                const __m256 k = l2 ? _mm256_fmadd_ps(_mm256_set1_ps(-2.0f), p, _mm256_loadu_ps(norms.data() + l))
                                    : _mm256_xor_ps(p, sign);
                _mm256_storeu_ps(keys + l, k);
                return k;
            };
            const auto key1 = [&](std::size_t l) {
                return keys[l] = l2 ? std::fma(-2.0f, keys[l], norms[l]) : -keys[l];
            };

            // The nprobe smallest (key, list) under candidate_less, NaN last:
            // the set does not depend on how it is selected.
            std::size_t kept = 0;
            std::size_t l = 0;
            if (nprobe_ <= kStreamedProbes) {
                // Streamed through a TopK as the keys are formed. Lists
                // arrive in increasing number, so eight keys none of which
                // beats the worst kept number outright are all out.
                top.clear();
                for (; l + 8 <= nlist_; l += 8) {
                    const __m256 k8 = keys8(l);
                    if (top.full() && top.worst().distance == top.worst().distance &&
                        _mm256_movemask_ps(_mm256_cmp_ps(k8, _mm256_set1_ps(top.worst().distance), _CMP_LT_OQ)) == 0)
                        continue;
                    for (std::size_t j = 0; j < 8; ++j) top.offer(Candidate{keys[l + j], l + j});
                }
                for (; l < nlist_; ++l) top.offer(Candidate{key1(l), l});
                kept = top.drain_sorted(best.data());
            } else {
                // Every key first, then a whole-array selection: offering
                // 1,024 keys one by one to a heap of 32 or more cost several
                // times more.
                for (; l + 8 <= nlist_; l += 8) keys8(l);
                for (; l < nlist_; ++l) key1(l);
                kept = detail::select_smallest(keys, nlist_, nprobe_, scratch, best.data());
            }

            // The lists to score exactly: those within the margin of the
            // nprobe-th key, or every list when the bound does not apply
            // (a NaN key kept, a norm not finite, a scale that could overflow).
            float worst = -HUGE_VALF;
            bool bounded = true;
            for (std::size_t t = 0; t < kept; ++t) {
                const float k = best[t].distance;
                if (k != k) bounded = false;
                else worst = std::max(worst, k);
            }
            const double qn = norm_of(qi, dim_);
            const double scale = l2 ? (qn + max_norm) * (qn + max_norm) : qn * max_norm;
            if (!(scale <= kBoundedScale)) bounded = false;
            rescore.clear();
            if (bounded) {
                // The kept lists, then those with worst <= key <= limit
                // that were not kept (few: ties at the worst kept key and
                // keys just above it).
                const double margin = 2.0 * (rel * scale + abs_err);
                const float limit = round_up_to_float(static_cast<double>(worst) + 2.0 * margin);
                for (std::size_t t = 0; t < kept; ++t) rescore.push_back(static_cast<std::uint32_t>(best[t].slot));
                const auto add_unkept = [&](std::size_t list) {
                    if (keys[list] == worst)
                        for (std::size_t t = 0; t < kept; ++t)
                            if (best[t].slot == list) return;
                    rescore.push_back(static_cast<std::uint32_t>(list));
                };
                const __m256 lo8 = _mm256_set1_ps(worst), hi8 = _mm256_set1_ps(limit);
                for (l = 0; l + 8 <= nlist_; l += 8) {
                    const __m256 k8 = _mm256_loadu_ps(keys + l);
                    auto mask = static_cast<unsigned>(_mm256_movemask_ps(
                        _mm256_and_ps(_mm256_cmp_ps(k8, lo8, _CMP_GE_OQ), _mm256_cmp_ps(k8, hi8, _CMP_LE_OQ))));
                    for (; mask != 0; mask &= mask - 1) add_unkept(l + static_cast<std::size_t>(__builtin_ctz(mask)));
                }
                for (; l < nlist_; ++l)
                    if (keys[l] >= worst && keys[l] <= limit) add_unkept(l);
            } else {
                for (l = 0; l < nlist_; ++l) rescore.push_back(static_cast<std::uint32_t>(l));
            }
            // Rarely more than nprobe of them: sorted whole, the first
            // nprobe under candidate_less kept.
            exact.resize(rescore.size());
            detail::score_each(
                by, qi, dim_, rescore.size(),
                [&](std::size_t j) { return centroids_.data() + static_cast<std::size_t>(rescore[j]) * dim_; },
                [&](std::size_t j, float d) { exact[j] = Candidate{d, rescore[j]}; });
            std::sort(exact.begin(), exact.end(),
                      [](const Candidate& x, const Candidate& y) { return candidate_less(x, y); });
            kept = std::min(nprobe_, exact.size());
            // Same order as coarse (farthest first). Scans break ties at
            // their pruning threshold by arrival order, so with this order
            // a batch query answers exactly like a single one.
            Probe* dst = out + i * nprobe_;
            for (std::size_t t = 0; t < kept; ++t)
                dst[t] = Probe{exact[kept - 1 - t].distance, static_cast<std::uint16_t>(exact[kept - 1 - t].slot)};
        }
    });
}

}  // namespace tarn
