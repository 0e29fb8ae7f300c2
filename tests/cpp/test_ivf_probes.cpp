// IVFIndex's probe selection against an exhaustive one: every list scored
// with the exact kernel under the probe metric, the nprobe best
// (distance, list) kept, farthest first. coarse() ranks lists through the
// centroids' bf16 copy and coarse_batch() through a matrix product; both
// must return exactly the exhaustive probes, at near ties, at scales where
// the copy loses precision or range, and with NaN in a centroid or a query.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "io/index_io.h"
#include "ivf/ivf_index.h"
#include "kernels/bf16_dot.h"
#include "kernels/distance.h"
#include "search/row_scoring.h"
#include "search/selection.h"

using namespace tarn;

namespace {

constexpr std::size_t kNlist = 100;
constexpr std::size_t kDim = 40;  // not a multiple of the bf16 kernel's 16: its padding is exercised

Metric probe_metric(Metric m) { return m == Metric::L2 ? Metric::L2 : Metric::IP; }

// Gaussian rows around 20 centres of spread 3, so several lists score close
// to each query.
std::vector<float> make_rows(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> g;
    std::vector<float> centres(20 * kDim);
    for (float& c : centres) c = 3.0f * g(gen);
    std::vector<float> out(n * kDim);
    for (std::size_t i = 0; i < n; ++i) {
        const float* c = centres.data() + (gen() % 20) * kDim;
        for (std::size_t d = 0; d < kDim; ++d) out[i * kDim + d] = scale * (c[d] + g(gen));
    }
    return out;
}

// Queries in the form coarse() takes: unit vectors under COSINE.
void stored_form(Metric m, std::vector<float>& q) {
    if (m != Metric::COSINE) return;
    for (std::size_t i = 0; i < q.size() / kDim; ++i) detail::normalize(&q[i * kDim], kDim, &q[i * kDim]);
}

std::unique_ptr<IVFIndex> trained(Metric metric) {
    auto idx = std::make_unique<IVFIndex>(kDim, kNlist, 1, false, metric);
    const std::vector<float> rows = make_rows(2000, 3);
    idx->train(rows, 2000, 6, 3);
    return idx;
}

// A copy of idx whose centroids are f(l, d, c) of its own, through a file
// (the sketch is rebuilt on load, as for any loaded index).
template <class F>
std::unique_ptr<IVFIndex> with_centroids(const IVFIndex& idx, F&& f) {
    std::ostringstream out;
    idx.save(out);
    std::string bytes = out.str();
    const std::vector<float>& c = idx.centroids();
    const std::string old(reinterpret_cast<const char*>(c.data()), c.size() * sizeof(float));
    const std::size_t at = bytes.find(old);
    EXPECT_NE(at, std::string::npos);
    std::vector<float> next(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) next[i] = f(i / kDim, i % kDim, c[i]);
    std::memcpy(bytes.data() + at, next.data(), next.size() * sizeof(float));
    std::istringstream in(bytes);
    std::unique_ptr<Index> loaded = load_index(in);
    auto* ivf = dynamic_cast<IVFIndex*>(loaded.get());
    EXPECT_NE(ivf, nullptr);
    loaded.release();
    return std::unique_ptr<IVFIndex>(ivf);
}

// The exhaustive selection, farthest first.
std::vector<IVFIndex::Probe> exhaustive(const IVFIndex& idx, const float* q) {
    const Metric by = probe_metric(idx.metric());
    std::vector<detail::Candidate> all(kNlist);
    for (std::size_t l = 0; l < kNlist; ++l)
        all[l] = {detail::pair_distance(by, q, idx.centroids().data() + l * kDim, kDim), l};
    std::sort(all.begin(), all.end(), detail::candidate_less);
    std::vector<IVFIndex::Probe> out;
    for (std::size_t t = idx.nprobe(); t > 0; --t)
        out.push_back({all[t - 1].distance, static_cast<std::uint16_t>(all[t - 1].slot)});
    return out;
}

std::vector<std::uint64_t> as_bits(const IVFIndex::Probe* p, std::size_t n) {
    std::vector<std::uint64_t> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back((std::uint64_t{std::bit_cast<std::uint32_t>(p[i].distance)} << 16) | p[i].list);
    return v;
}

// How many of the nq queries coarse() and coarse_batch() (counted apart)
// select other probes than the exhaustive selection, at each nprobe given.
void expect_exhaustive(IVFIndex& idx, const std::vector<float>& q, std::initializer_list<std::size_t> nprobes) {
    const std::size_t nq = q.size() / kDim;
    for (const std::size_t nprobe : nprobes) {
        idx.set_nprobe(nprobe);
        std::vector<IVFIndex::Probe> batch(nq * nprobe);
        idx.coarse_batch(q.data(), nq, batch.data());
        std::size_t single_differs = 0, batch_differs = 0;
        for (std::size_t i = 0; i < nq; ++i) {
            const auto want = as_bits(exhaustive(idx, &q[i * kDim]).data(), nprobe);
            const auto single = idx.coarse(std::span<const float>(&q[i * kDim], kDim));
            single_differs += as_bits(single.data(), single.size()) != want;
            batch_differs += as_bits(&batch[i * nprobe], nprobe) != want;
        }
        EXPECT_EQ(single_differs, 0u) << "nprobe " << nprobe;
        EXPECT_EQ(batch_differs, 0u) << "nprobe " << nprobe;
    }
}

// Queries on the boundary between the lists ranked nprobe and nprobe + 1 in
// double (equal distance for L2, equal q.c otherwise, up to the rounding of
// the float query): the bf16 keys of the two differ by far more than the
// float rounding, so only rescoring every list within the whole margin
// picks what the exact kernel picks.
std::vector<float> near_ties(const IVFIndex& idx, std::size_t nq, std::size_t nprobe, std::uint32_t seed) {
    const Metric metric = idx.metric();
    const std::vector<float>& c = idx.centroids();
    std::vector<float> raw = make_rows(nq, seed);
    stored_form(metric, raw);
    std::vector<float> q(nq * kDim);
    for (std::size_t i = 0; i < nq; ++i) {
        std::vector<double> x(raw.begin() + i * kDim, raw.begin() + (i + 1) * kDim);
        std::vector<std::pair<double, std::size_t>> score;
        for (std::size_t l = 0; l < kNlist; ++l) {
            double s = 0.0;
            for (std::size_t d = 0; d < kDim; ++d)
                s += metric == Metric::L2 ? (x[d] - c[l * kDim + d]) * (x[d] - c[l * kDim + d]) : -x[d] * c[l * kDim + d];
            score.emplace_back(s, l);
        }
        std::sort(score.begin(), score.end());
        const float* a = &c[score[nprobe - 1].second * kDim];
        const float* b = &c[score[nprobe].second * kDim];
        // First pushed along the difference of the two lists' bf16 rounding
        // errors (orthogonal to a - b, so the tie survives), as far as the
        // query is long: there the two bf16 keys are furthest from the
        // exact order.
        std::vector<double> w(kDim);
        double wu = 0.0, uu = 0.0, ww = 0.0, xx = 0.0;
        for (std::size_t d = 0; d < kDim; ++d) {
            const double ea = a[d] - static_cast<double>(detail::from_bf16(detail::to_bf16(a[d])));
            const double eb = b[d] - static_cast<double>(detail::from_bf16(detail::to_bf16(b[d])));
            w[d] = ea - eb;
            wu += w[d] * (static_cast<double>(a[d]) - b[d]);
            uu += (static_cast<double>(a[d]) - b[d]) * (static_cast<double>(a[d]) - b[d]);
            xx += x[d] * x[d];
        }
        for (std::size_t d = 0; d < kDim; ++d) {
            w[d] -= wu / uu * (static_cast<double>(a[d]) - b[d]);
            ww += w[d] * w[d];
        }
        if (ww > 0.0)
            for (std::size_t d = 0; d < kDim; ++d) x[d] += std::sqrt(xx / ww) * w[d];
        // Project x onto (x - o) . (a - b) = 0, o the midpoint for L2, 0 otherwise.
        double num = 0.0, den = 0.0;
        for (std::size_t d = 0; d < kDim; ++d) {
            const double u = static_cast<double>(a[d]) - b[d];
            const double o = metric == Metric::L2 ? 0.5 * (static_cast<double>(a[d]) + b[d]) : 0.0;
            num += (x[d] - o) * u;
            den += u * u;
        }
        for (std::size_t d = 0; d < kDim; ++d)
            q[i * kDim + d] = static_cast<float>(x[d] - num / den * (static_cast<double>(a[d]) - b[d]));
    }
    return q;
}

constexpr Metric kMetrics[] = {Metric::L2, Metric::IP, Metric::COSINE};

}  // namespace

// Ordinary queries and queries at near ties, nprobe 1 to 8, every metric.
TEST(IVFProbes, MatchExhaustiveSelectionAtNearTies) {
    for (const Metric metric : kMetrics) {
        SCOPED_TRACE(metric_name(metric));
        auto idx = trained(metric);
        std::vector<float> q = make_rows(200, 11);
        stored_form(metric, q);
        expect_exhaustive(*idx, q, {1, 3, 8});
        for (const std::size_t nprobe : {1u, 2u, 5u}) {
            SCOPED_TRACE(nprobe);
            expect_exhaustive(*idx, near_ties(*idx, 150, nprobe, 20 + static_cast<std::uint32_t>(nprobe)), {nprobe});
        }
    }
}

// Centroids at scales where the bf16 copy keeps few bits (subnormal), where
// it rounds to infinity while the float is finite, where sums could
// overflow, and with a NaN element: each selection still equals the
// exhaustive one (through the margin, or by scoring every list exactly).
// Queries at the centroids' scale, plus a NaN query and an infinite one.
TEST(IVFProbes, ExtremeScalesAndNaNMatchExhaustiveSelection) {
    struct Case {
        const char* name;
        float scale;    // every centroid element times this (queries too, but under COSINE)
        float special;  // when not 0: element 3 of list 7 set to it
    };
    const Case cases[] = {
        {"subnormal", 1e-41f, 0.0f},
        {"tiny", 1e-30f, 0.0f},
        {"large", 1e12f, 0.0f},  // bounded: no sum can overflow
        {"huge", 1e30f, 0.0f},   // beyond the bounded scale
        {"bf16 overflow", 1.0f, std::numeric_limits<float>::max()},  // finite, its bf16 copy infinite
        {"nan centroid", 1.0f, std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Metric metric : kMetrics) {
        SCOPED_TRACE(metric_name(metric));
        const auto base = trained(metric);
        for (const Case& cs : cases) {
            SCOPED_TRACE(cs.name);
            auto idx = with_centroids(*base, [&](std::size_t l, std::size_t d, float c) {
                return cs.special != 0.0f && l == 7 && d == 3 ? cs.special : c * cs.scale;
            });
            ASSERT_NE(idx, nullptr);
            std::vector<float> q = make_rows(60, 12);
            stored_form(metric, q);
            if (metric != Metric::COSINE)
                for (float& x : q) x *= cs.scale;
            std::fill(q.begin(), q.begin() + kDim, 1.0f);
            q[2] = std::numeric_limits<float>::quiet_NaN();
            q[kDim + 5] = std::numeric_limits<float>::infinity();
            expect_exhaustive(*idx, q, {1, 4});
        }
    }
}

// The bf16 conversion: nearest with ties to even, NaN stays NaN, overflow
// to infinity, and the kernel's sums over padded rows.
TEST(IVFProbes, Bf16RoundingAndKernel) {
    struct Round {
        float x;
        std::uint16_t want;
    };
    const Round rounds[] = {
        {1.0f, 0x3F80},
        {std::bit_cast<float>(0x3F808000u), 0x3F80},  // tie, even below
        {std::bit_cast<float>(0x3F818000u), 0x3F82},  // tie, even above
        {std::bit_cast<float>(0x3F808001u), 0x3F81},
        {std::numeric_limits<float>::max(), 0x7F80},
        {-std::numeric_limits<float>::infinity(), 0xFF80},
        {std::bit_cast<float>(0x7F800001u), 0x7FC0},  // signalling NaN with its payload below bf16's bits
    };
    for (const Round& r : rounds) EXPECT_EQ(detail::to_bf16(r.x), r.want) << r.x;

    const std::size_t padded = detail::bf16_padded(kDim);
    std::vector<float> q = make_rows(1, 5), rows = make_rows(7, 6);
    std::vector<std::uint16_t> b(7 * padded, 0);
    for (std::size_t r = 0; r < 7; ++r)
        for (std::size_t d = 0; d < kDim; ++d) b[r * padded + d] = detail::to_bf16(rows[r * kDim + d]);
    std::vector<float> even(padded / 2), odd(padded / 2), out(7);
    detail::bf16_split_query(q.data(), kDim, even.data(), odd.data());
    detail::bf16_dot_rows(even.data(), odd.data(), b.data(), 7, padded, out.data());
    for (std::size_t r = 0; r < 7; ++r) {
        double want = 0.0, mag = 0.0;
        for (std::size_t d = 0; d < kDim; ++d) {
            want += static_cast<double>(q[d]) * detail::from_bf16(b[r * padded + d]);
            mag += std::abs(static_cast<double>(q[d]) * detail::from_bf16(b[r * padded + d]));
        }
        EXPECT_NEAR(out[r], want, mag * 1e-5) << "row " << r;
    }
}
