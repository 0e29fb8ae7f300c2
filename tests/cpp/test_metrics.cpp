// Inner-product and cosine metrics on the exact index and its wrapper: the
// dot kernels and normalisation they rest on, answers against a plain
// double-precision oracle, what cosine storage does to vectors, and the
// version 4 files that record the metric.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/metric.h"
#include "flat/flat_index.h"
#include "index_test_util.h"
#include "io/index_io.h"
#include "kernels/distance.h"
#include "refine/refine_index.h"
#include "search/row_scoring.h"

namespace tarn {
namespace {

using testing::Bytes;
using testing::expect_error;
using testing::saved;

std::vector<float> gaussian(std::size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d;
    std::vector<float> v(n);
    for (float& x : v) x = scale * d(gen);
    return v;
}

double dot64(const float* a, const float* b, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

double norm64(const float* a, std::size_t n) { return std::sqrt(dot64(a, a, n)); }

// ---- kernels ---------------------------------------------------------------------

TEST(DotKernel, MatchesDoubleAndItsFourWayForm) {
    for (const std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 100, 257}) {
        SCOPED_TRACE(n);
        const auto a = gaussian(n + 1, 1), b0 = gaussian(n + 1, 2), b1 = gaussian(n + 1, 3);
        const auto b2 = gaussian(n + 1, 4), b3 = gaussian(n + 1, 5);
        const float got = detail::dot(a.data(), b0.data(), n);
        EXPECT_NEAR(got, dot64(a.data(), b0.data(), n), 1e-5 * (n + 1));
        // Products commute: which side is the stored row does not matter.
        EXPECT_EQ(got, detail::dot(b0.data(), a.data(), n));
        const float* rows[4] = {b0.data(), b1.data(), b2.data(), b3.data()};
        float four[4];
        detail::dot_x4(rows, a.data(), n, four);
        for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(four[j], detail::dot(rows[j], a.data(), n)) << j;
    }
}

TEST(DotKernel, PairDistancePerMetric) {
    const auto a = gaussian(19, 7), b = gaussian(19, 8);
    const float dot = detail::dot(a.data(), b.data(), 19);
    EXPECT_EQ(detail::pair_distance(Metric::L2, a.data(), b.data(), 19), l2_distance(a.data(), b.data(), 19));
    EXPECT_EQ(detail::pair_distance(Metric::IP, a.data(), b.data(), 19), -dot);
    EXPECT_EQ(detail::pair_distance(Metric::COSINE, a.data(), b.data(), 19), 1.0f - dot);
}

TEST(Normalize, ScaleFreeUnitVectors) {
    const std::size_t n = 37;
    const auto x = gaussian(n, 9);
    std::vector<float> unit(n), scaled(n), back(n);
    detail::normalize(x.data(), n, unit.data());
    EXPECT_NEAR(norm64(unit.data(), n), 1.0, 1e-6);
    // Powers of two scale exactly; the float norm of x * 2^70 would overflow
    // and that of x * 2^-80 underflow, the double one does neither.
    for (const int e : {70, -80, 120, -100}) {
        SCOPED_TRACE(e);
        for (std::size_t i = 0; i < n; ++i) scaled[i] = std::ldexp(x[i], e);
        detail::normalize(scaled.data(), n, back.data());
        EXPECT_EQ(back, unit);
    }
    // In place.
    std::vector<float> same = x;
    detail::normalize(same.data(), n, same.data());
    EXPECT_EQ(same, unit);
}

TEST(Normalize, ZeroAndNonFiniteVectors) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> out(3);
    const std::vector<float> zero{0.0f, -0.0f, 0.0f};
    detail::normalize(zero.data(), 3, out.data());
    for (const float v : out) {
        EXPECT_EQ(v, 0.0f);
        EXPECT_FALSE(std::signbit(v));
    }
    const std::vector<float> with_inf{1.0f, inf, 2.0f};
    detail::normalize(with_inf.data(), 3, out.data());
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(out[2], 0.0f);
    const std::vector<float> with_nan{1.0f, nan, 2.0f};
    detail::normalize(with_nan.data(), 3, out.data());
    for (const float v : out) EXPECT_TRUE(std::isnan(v));
}

// ---- answers ---------------------------------------------------------------------

// Rows with norms spread over six orders of magnitude (inner products then
// rank very differently from L2), queries likewise; the oracle scores in
// double. Near ties in double may legitimately swap in float, so ids are
// compared only where the oracle's neighbours are well apart.
TEST(FlatMetrics, AnswersMatchADoubleOracle) {
    const std::size_t dim = 24, n = 500, nq = 30, k = 10;
    std::mt19937 gen(3);
    std::vector<float> rows = gaussian(n * dim, 4);
    for (std::size_t r = 0; r < n; ++r) {
        const float s = std::ldexp(1.0f, static_cast<int>(gen() % 20) - 10);
        for (std::size_t i = 0; i < dim; ++i) rows[r * dim + i] *= s;
    }
    std::vector<float> queries = gaussian(nq * dim, 5, 3.0f);
    for (const Metric metric : {Metric::IP, Metric::COSINE}) {
        SCOPED_TRACE(metric_name(metric));
        FlatIndex index(dim, 0, false, metric);
        index.add_batch(rows, n, nullptr);
        const auto batch = index.query_batch(queries, nq, k);
        for (std::size_t q = 0; q < nq; ++q) {
            const float* x = queries.data() + q * dim;
            std::vector<std::pair<double, std::int64_t>> oracle(n);
            for (std::size_t r = 0; r < n; ++r) {
                const float* y = rows.data() + r * dim;
                const double d = metric == Metric::IP ? -dot64(x, y, dim)
                                                      : 1.0 - dot64(x, y, dim) / (norm64(x, dim) * norm64(y, dim));
                oracle[r] = {d, static_cast<std::int64_t>(r)};
            }
            std::sort(oracle.begin(), oracle.end());
            const auto single = index.query(std::span<const float>(queries).subspan(q * dim, dim), k);
            ASSERT_EQ(single.size(), k);
            for (std::size_t i = 0; i < k; ++i) {
                const double scale = metric == Metric::IP ? std::abs(oracle[i].first) + 1e-3 : 1.0;
                EXPECT_NEAR(single[i].distance, oracle[i].first, 1e-5 * scale) << q << " " << i;
                const bool apart = (i == 0 || oracle[i].first - oracle[i - 1].first > 1e-4 * scale) &&
                                   oracle[i + 1].first - oracle[i].first > 1e-4 * scale;
                if (apart) EXPECT_EQ(single[i].id, oracle[i].second) << q << " " << i;
                EXPECT_EQ(batch[q][i].id, single[i].id);
                EXPECT_EQ(batch[q][i].distance, single[i].distance);
            }
        }
    }
}

TEST(FlatMetrics, CosineStoresUnitVectorsAndZeroIsAtDistanceOne) {
    const std::size_t dim = 4;
    FlatIndex index(dim, 0, false, Metric::COSINE);
    const std::vector<float> rows{3, 0, 0, 4,  0, 0, 0, 0,  -1, 0, 0, 0,  0, 2, 0, 0};
    index.add_batch(rows, 4, nullptr);
    const std::int64_t ids[] = {0, 1};
    EXPECT_EQ(index.get(ids), (std::vector<float>{0.6f, 0, 0, 0.8f, 0, 0, 0, 0}));
    // Scale does not change a cosine answer: 1e30 x and 1e-30 x ask the same.
    const std::vector<float> q{1e30f, 0, 0, 0};
    const auto r = index.query(q, 4);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].id, 0);
    EXPECT_FLOAT_EQ(r[0].distance, 0.4f);
    // Rows 1 (zero) and 3 (orthogonal) both lie at exactly 1; the lower slot first.
    EXPECT_EQ(r[1].id, 1);
    EXPECT_EQ(r[1].distance, 1.0f);
    EXPECT_EQ(r[2].id, 3);
    EXPECT_EQ(r[2].distance, 1.0f);
    EXPECT_EQ(r[3].id, 2);
    EXPECT_EQ(r[3].distance, 2.0f);
    const std::vector<float> tiny{1e-30f, 0, 0, 0};
    const auto t = index.query(tiny, 4);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t[i].id, r[i].id);
        EXPECT_EQ(t[i].distance, r[i].distance);
    }
    // A zero query is at distance 1 from every row.
    for (const Neighbor& nb : index.query(std::vector<float>(dim, 0.0f), 4)) EXPECT_EQ(nb.distance, 1.0f);
}

TEST(FlatMetrics, InnerProductIsNegatedAndUnnormalised) {
    FlatIndex index(2, 0, false, Metric::IP);
    index.add_batch(std::vector<float>{1, 0, 10, 0, 0, 1, -5, 0}, 4, nullptr);
    const auto r = index.query(std::vector<float>{2, 1}, 4);
    ASSERT_EQ(r.size(), 4u);
    // dot: 2, 20, 1, -10: the longest aligned row first, not the nearest.
    const std::int64_t want_ids[] = {1, 0, 2, 3};
    const float want_d[] = {-20, -2, -1, 10};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r[i].id, want_ids[i]);
        EXPECT_EQ(r[i].distance, want_d[i]);
    }
    // get gives the rows back as they were added.
    const std::int64_t one[] = {1};
    EXPECT_EQ(index.get(one), (std::vector<float>{10, 0}));
}

// The wrapper re-ranks in its base's metric: over an exact base it must give
// the base's own answers; re-ranking in L2 would reorder them.
TEST(RefineMetrics, ReRanksInTheBaseMetric) {
    const std::size_t dim = 16, n = 300, nq = 12;
    std::vector<float> rows = gaussian(n * dim, 21);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t i = 0; i < dim; ++i) rows[r * dim + i] *= 1.0f + static_cast<float>(r % 7);
    const auto queries = gaussian(nq * dim, 22);
    for (const Metric metric : {Metric::IP, Metric::COSINE}) {
        SCOPED_TRACE(metric_name(metric));
        FlatIndex base(dim, 0, false, metric);
        RefineIndex refine(base, 2, false);
        EXPECT_EQ(refine.metric(), metric);
        refine.add_batch(rows, n, nullptr);
        FlatIndex exact(dim, 0, false, metric);
        exact.add_batch(rows, n, nullptr);
        const auto batch = refine.query_batch(queries, nq, 5);
        for (std::size_t q = 0; q < nq; ++q) {
            const auto want = exact.query(std::span<const float>(queries).subspan(q * dim, dim), 5);
            const auto got = refine.query(std::span<const float>(queries).subspan(q * dim, dim), 5);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i].id, want[i].id);
                EXPECT_EQ(got[i].distance, want[i].distance);
                EXPECT_EQ(batch[q][i].id, want[i].id);
                EXPECT_EQ(batch[q][i].distance, want[i].distance);
            }
        }
        // The two halves a sharded caller uses take raw queries too.
        const auto cand = refine.query_base_batch(queries, nq, 10);
        std::vector<std::int64_t> ids(nq * 10, -1);
        for (std::size_t q = 0; q < nq; ++q)
            for (std::size_t i = 0; i < cand[q].size(); ++i) ids[q * 10 + i] = cand[q][i].id;
        const auto reranked = refine.rerank_ids_batch(queries, nq, ids.data(), 10, 5);
        for (std::size_t q = 0; q < nq; ++q)
            for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(reranked[q][i].distance, batch[q][i].distance);
    }
}

// ---- files -----------------------------------------------------------------------

TEST(MetricFiles, VersionFourRecordsTheMetricAndL2KeepsItsBytes) {
    const std::size_t dim = 3;
    const std::vector<float> rows{1, 2, 3, -1, 0.5f, 2, 0, 0, 0};
    for (const Metric metric : {Metric::L2, Metric::IP, Metric::COSINE}) {
        SCOPED_TRACE(metric_name(metric));
        FlatIndex index(dim, 0, false, metric);
        index.add_batch(rows, 3, nullptr);
        const std::string bytes = saved(index);
        FlatIndex l2(dim, 0, false);
        l2.add_batch(std::span<const float>(index.get(std::vector<std::int64_t>{0, 1, 2})), 3, nullptr);
        const std::string l2_bytes = saved(l2);
        if (metric == Metric::L2) {
            EXPECT_EQ(bytes.substr(4, 4), std::string("\x02\0\0\0", 4));
            EXPECT_EQ(bytes, l2_bytes);
        } else {
            // Magic, version 4, kind, metric byte, then the version 2 body
            // with the stored (for COSINE normalised) rows.
            EXPECT_EQ(bytes.substr(0, 10), std::string("VORN\x04\0\0\0\x01", 9) + static_cast<char>(metric));
            EXPECT_EQ(bytes.substr(10), l2_bytes.substr(9));
        }
        std::istringstream in(bytes, std::ios::binary);
        const auto back = load_index(in);
        EXPECT_EQ(back->metric(), metric);
        EXPECT_EQ(saved(*back), bytes);
        const std::vector<float> q{0.3f, -1, 2};
        const auto a = index.query(q, 3), b = back->query(q, 3);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(a[i].id, b[i].id);
            EXPECT_EQ(a[i].distance, b[i].distance);
        }
    }
}

// Version 4 holds everything version 3 can: ids kept through a compaction.
TEST(MetricFiles, CompactedIdsUnderVersionFour) {
    FlatIndex index(2, 0, false, Metric::IP);
    index.add_batch(std::vector<float>{1, 0, 2, 0, 3, 0, 4, 0}, 4, nullptr);
    index.remove(std::vector<std::int64_t>{0, 2});
    index.compact();
    const auto back = deserialize_index(serialize_index(index));
    EXPECT_EQ(back->metric(), Metric::IP);
    const auto r = back->query(std::vector<float>{1, 0}, 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].id, 3);
    EXPECT_EQ(r[1].id, 1);
    back->add(std::vector<float>{9, 0});
    EXPECT_EQ(back->query(std::vector<float>{1, 0}, 1)[0].id, 4);
}

TEST(MetricFiles, WrapperAndBaseCarryOneMetric) {
    FlatIndex base(2, 0, false, Metric::COSINE);
    RefineIndex refine(base, 3, false);
    refine.add_batch(std::vector<float>{1, 1, 2, 0}, 2, nullptr);
    const std::string bytes = saved(refine);
    // Outer header: version 4, kind 3, metric 2; k_factor and slot count
    // (16 bytes); then the nested base header with the same metric.
    EXPECT_EQ(bytes.substr(0, 10), std::string("VORN\x04\0\0\0\x03\x02", 10));
    EXPECT_EQ(bytes.substr(26, 10), std::string("VORN\x04\0\0\0\x01\x02", 10));
    const auto back = deserialize_index(bytes);
    EXPECT_EQ(back->metric(), Metric::COSINE);
    std::string other = bytes;
    other[35] = static_cast<char>(Metric::IP);
    expect_error<std::runtime_error>([&] { deserialize_index(other); },
                                     "corrupt file: RefineIndex base has a different metric");
    other[35] = 7;
    expect_error<std::runtime_error>([&] { deserialize_index(other); }, "corrupt file: unknown metric");
}

TEST(MetricFiles, MakeIndexHonoursTheMetric) {
    IndexOptions options;
    options.metric = Metric::IP;
    EXPECT_EQ(make_index(IndexType::Flat, 4, options)->metric(), Metric::IP);
    options.metric = Metric::COSINE;
    options.nlist = 100;
    EXPECT_EQ(make_index(IndexType::IVF, 4, options)->metric(), Metric::COSINE);
    EXPECT_EQ(make_index(IndexType::Flat, 4, IndexOptions{})->metric(), Metric::L2);
}

}  // namespace
}  // namespace tarn
