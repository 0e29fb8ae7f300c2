// IVFIndex's probe selection: coarse() for one query, coarse_batch() for
// many, with the same probes bit for bit: both rank the lists by
// approximate keys (coarse from the centroids' bf16 copy, coarse_batch from
// one BLAS product per group of queries) and hand them to select_probes,
// which scores every list within a proven margin exactly. Lists are ranked
// under probe_metric(): L2 by the squared distance to the centroid, IP and
// COSINE by -q.c. Read-only; workers write only their own queries' probes,
// and every buffer is per thread.
#include "ivf/ivf_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>


#include "core/parallel.h"
#include "kernels/distance.h"
#include "kernels/pq_scan.h"
#include "kernels/screen.h"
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

// The smallest float at or above v; +inf above the float range.
float round_up_to_float(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, HUGE_VALF);
    return f;
}

}  // namespace

// Probe selection from approximate keys. A key a per list (L2: the
// squared distance less the query's own |q|^2, as a = |c|^2 - 2 q.c; IP:
// -q.c) comes from a BLAS product (coarse_batch) or from the centroids'
// bf16 copy b (coarse, a = |c|^2 - 2 q.b or -q.b). While nothing can
// overflow, a and the exact kernel's distance d (less |q|^2 for L2) both lie
// within
//     e = (4 * dim + 32) * 2^-24 * s + dim * 2^-120
// of the true value from c, s = (|q| + r)^2 for L2 and |q| r for IP, r the
// largest centroid norm (of c or b): a dim-term dot product (or sum of
// squares) in any order, with or without fused steps, is within
// (4 * dim + 32) * 2^-24 * |q| |c| + dim * 2^-120 of the true one, and
// L2's key and distance are a few such sums of at most s in all (the same
// allowance as flat_search.cpp's). A key from b adds |q.c - q.b| <=
// |q| |c - b| (twice that in L2's key): approx * |q| with approx the
// sketch's distance() (doubled for L2), 0 for the product. So |d - a| <= m =
// 2e + approx * |q|. With A the nprobe-th smallest key, nprobe lists have
// d <= A + m, so the nprobe-th exact distance is at most A + m; a list with
// d at or below it has a <= d + m <= A + 2m. Every list with a <= A + 2m is
// scored again with the exact kernel and the nprobe best exact
// (distance, list) are kept: exactly what scoring every list would select,
// a few more kernel calls than nprobe.
std::size_t IVFIndex::select_probes(const float* qi, const float* keys, double approx, Probe* out) const {
    const Metric by = probe_metric();
    const bool l2 = by == Metric::L2;
    // Up to this many probes, the keys stream through a TopK.
    constexpr std::size_t kStreamedProbes = 16;
    // Per-thread buffers, reused across queries (no allocation once they
    // have grown to the index's shape).
    struct Buffers {
        std::vector<Candidate> best;
        std::vector<std::uint32_t> rescore;
        std::vector<Candidate> exact;
        detail::SelectScratch scratch;
        std::optional<detail::TopK> top;
    };
    thread_local Buffers buf;
    buf.best.resize(nprobe_);
    Candidate* best = buf.best.data();

    // The nprobe smallest (key, list) under candidate_less, NaN last: the
    // set does not depend on how it is selected.
    std::size_t kept = 0;
    std::size_t l = 0;
    if (nprobe_ <= kStreamedProbes) {
        // Lists arrive in increasing number, so eight keys none of which
        // beats the worst kept number outright are all out.
        if (!buf.top || buf.top->cap() != nprobe_) buf.top.emplace(nprobe_);
        detail::TopK& top = *buf.top;
        top.clear();
        for (; l + 8 <= nlist_; l += 8) {
            if (top.full() && top.worst().distance == top.worst().distance &&
                detail::mask8_lt(keys + l, top.worst().distance) == 0)
                continue;
            for (std::size_t j = 0; j < 8; ++j) top.offer(Candidate{keys[l + j], l + j});
        }
        for (; l < nlist_; ++l) top.offer(Candidate{keys[l], l});
        kept = top.drain_sorted(best);
    } else {
        // A whole-array selection: offering 1,024 keys one by one to a heap
        // of 32 or more cost several times more.
        kept = detail::select_smallest(keys, nlist_, nprobe_, buf.scratch, best);
    }

    // The lists to score exactly: those within the margin of the nprobe-th
    // key, or every list when the bound does not apply (a NaN key kept, a
    // norm not finite, a scale that could overflow).
    float worst = -HUGE_VALF;
    bool bounded = true;
    for (std::size_t t = 0; t < kept; ++t) {
        const float k = best[t].distance;
        if (k != k) bounded = false;
        else worst = std::max(worst, k);
    }
    const double qn = detail::norm_in_double(qi, dim_);
    const double max_norm = sketch_.max_norm();
    const double scale = l2 ? (qn + max_norm) * (qn + max_norm) : qn * max_norm;
    const double rel = (4.0 * static_cast<double>(dim_) + 32.0) * 0x1p-24;
    const double abs_err = static_cast<double>(dim_) * 0x1p-120;
    // approx * |q| rounded up (both within a few units of 2^-53 of their
    // true values); 0 stays 0 even for an infinite |q|, caught by the scale.
    const double extra = approx == 0.0 ? 0.0 : approx * qn * (1.0 + 0x1p-40);
    const double margin = 2.0 * (rel * scale + abs_err) + extra;
    if (!(scale <= kBoundedScale) || !(margin <= kBoundedScale)) bounded = false;
    std::vector<std::uint32_t>& rescore = buf.rescore;
    rescore.clear();
    if (bounded) {
        // The kept lists, then those with worst <= key <= limit that were
        // not kept (few: ties at the worst kept key and keys just above it).
        const float limit = round_up_to_float(static_cast<double>(worst) + 2.0 * margin);
        for (std::size_t t = 0; t < kept; ++t) rescore.push_back(static_cast<std::uint32_t>(best[t].slot));
        const auto add_unkept = [&](std::size_t list) {
            if (keys[list] == worst)
                for (std::size_t t = 0; t < kept; ++t)
                    if (best[t].slot == list) return;
            rescore.push_back(static_cast<std::uint32_t>(list));
        };
        for (l = 0; l + 8 <= nlist_; l += 8) {
            unsigned mask = detail::mask8_within(keys + l, worst, limit);
            for (; mask != 0; mask &= mask - 1) add_unkept(l + static_cast<std::size_t>(__builtin_ctz(mask)));
        }
        for (; l < nlist_; ++l)
            if (keys[l] >= worst && keys[l] <= limit) add_unkept(l);
    } else {
        for (l = 0; l < nlist_; ++l) rescore.push_back(static_cast<std::uint32_t>(l));
    }
    // Usually a few more than nprobe: the first nprobe under candidate_less
    // kept, in order.
    std::vector<Candidate>& exact = buf.exact;
    exact.resize(rescore.size());
    detail::score_each(
        by, qi, dim_, rescore.size(),
        [&](std::size_t j) { return centroids_.data() + static_cast<std::size_t>(rescore[j]) * dim_; },
        [&](std::size_t j, float d) { exact[j] = Candidate{d, rescore[j]}; });
    kept = std::min(nprobe_, exact.size());
    std::partial_sort(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(kept), exact.end(),
                      [](const Candidate& x, const Candidate& y) { return candidate_less(x, y); });
    // Farthest first. Scans break ties at their pruning threshold by
    // arrival order, so with this order a batch query answers exactly like
    // a single one.
    for (std::size_t t = 0; t < kept; ++t)
        out[t] = Probe{exact[kept - 1 - t].distance, static_cast<std::uint16_t>(exact[kept - 1 - t].slot)};
    return kept;
}

std::vector<IVFIndex::Probe> IVFIndex::coarse(std::span<const float> query) const {
    // The keys from the bf16 copy (half the bytes of the centroids, which
    // the exact pass streamed whole for every query), per thread.
    thread_local std::vector<float> keys;
    if (keys.size() < nlist_) keys.resize(nlist_);
    sketch_.keys(probe_metric() == Metric::L2, query.data(), keys.data());
    const double approx = (probe_metric() == Metric::L2 ? 2.0 : 1.0) * sketch_.distance();
    std::vector<Probe> out(std::min(nprobe_, nlist_));
    out.resize(select_probes(query.data(), keys.data(), approx, out.data()));
    return out;
}

void IVFIndex::coarse_batch(const float* queries, std::size_t n, Probe* out) const {
    if (n == 0) return;
    const bool l2 = probe_metric() == Metric::L2;
    const std::vector<float>& norms = sketch_.norms();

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
    constexpr std::size_t kProbeGroupMax = 128;
    const std::size_t workers = std::max<std::size_t>(1, detail::worker_limit());
    const std::size_t group = std::clamp<std::size_t>(n / (4 * workers), kProbeGroupMin, kProbeGroupMax);
    std::optional<detail::SerialBlas> serial;
    if (workers > 1 && n > group) serial.emplace();
    detail::parallel_for((n + group - 1) / group, [&](std::size_t g) {
        const std::size_t begin = g * group;
        const std::size_t end = std::min(n, begin + group);
        // Every float is written by the product before it is read.
        const auto scores = std::make_unique_for_overwrite<float[]>((end - begin) * nlist_);
        detail::product_nt(queries + begin * dim_, end - begin, dim_, centroids_.data(), nlist_, dim_, dim_,
                           scores.get(), nlist_);
        for (std::size_t i = begin; i < end; ++i) {
            // Every key in place of its product: L2 fma(-2, product, norm),
            // IP the product negated.
            float* keys = scores.get() + (i - begin) * nlist_;
            detail::keys_from_products(l2, keys, norms.data(), nlist_);
            select_probes(queries + i * dim_, keys, 0.0, out + i * nprobe_);
        }
    });
}

}  // namespace tarn
