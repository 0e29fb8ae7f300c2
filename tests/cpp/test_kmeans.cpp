#include "quant/kmeans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"

namespace {

using tarn::detail::assign_nearest;
using tarn::detail::kmeans;
using tarn::detail::nearest_centroid;
using tarn::detail::reseed_empty_clusters;
using tarn::detail::uniform_draw;

constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The draw rule written out again, independently of the engine: the
// multiply-shift with rejection for narrow ranges, the raw word for a range of
// exactly 2^32 values, and high word + raw low word with retry above that.
std::uint64_t reference_draw(std::mt19937& g, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t r = hi - lo;
    if (r > kTwo32 - 1) {
        while (true) {
            const std::uint64_t h = reference_draw(g, 0, r >> 32);
            const std::uint64_t x = g();
            const std::uint64_t v = h * kTwo32 + x;
            if (v <= r && v >= h * kTwo32) return lo + v;
        }
    }
    if (r == kTwo32 - 1) return lo + g();
    const std::uint64_t m = r + 1;
    std::uint64_t x = g();
    std::uint64_t p = x * m;
    if (p % kTwo32 < m) {
        const std::uint64_t t = (kTwo32 - m) % m;
        while (p % kTwo32 < t) {
            x = g();
            p = x * m;
        }
    }
    return lo + p / kTwo32;
}

// Partial Fisher-Yates over the full list 0 .. n-1 with the reference draw.
std::vector<std::size_t> reference_sample(std::uint32_t seed, std::size_t n, std::size_t k) {
    std::mt19937 g(seed);
    std::vector<std::size_t> list(n);
    for (std::size_t i = 0; i < n; ++i) list[i] = i;
    for (std::size_t j = 0; j < k; ++j) std::swap(list[j], list[reference_draw(g, j, n - 1)]);
    list.resize(k);
    return list;
}

// Nearest centroid by exact integer arithmetic: score = |c|^2 - 2 <x, c>,
// lowest centroid on ties. Valid for small integer coordinates, where the BLAS
// product is exact too.
std::uint32_t exact_nearest(const float* x, const float* c, std::size_t k, std::size_t dim) {
    std::int64_t best = 0;
    std::uint32_t best_j = 0;
    for (std::size_t j = 0; j < k; ++j) {
        std::int64_t s = 0;
        for (std::size_t d = 0; d < dim; ++d) {
            const auto cv = static_cast<std::int64_t>(c[j * dim + d]);
            s += cv * cv - 2 * static_cast<std::int64_t>(x[d]) * cv;
        }
        if (j == 0 || s < best) {
            best = s;
            best_j = static_cast<std::uint32_t>(j);
        }
    }
    return best_j;
}

std::vector<float> random_ints(std::size_t count, int lo, int hi, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<float> v(count);
    for (auto& x : v) x = static_cast<float>(dist(g));
    return v;
}

// ---------------------------------------------------------------- draw rule

TEST(UniformDraw, MatchesReferenceRuleOnEveryRangeKind) {
    struct Case {
        std::uint64_t lo, hi;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {7, 7},                                  // one value
        {0, 9},                                  // small range
        {3, 3 + (kTwo32 / 2)},                   // m = 2^31 + 1: rejection about half the time
        {0, kTwo32 - 2},                         // widest narrow range
        {100, 100 + kTwo32 - 1},                 // exactly 2^32 values
        {0, kTwo32},                             // just above: high word in [0, 1]
        {5, 5 + (std::uint64_t{3} << 32) + 17},  // high word in [0, 3], low word retried
        {0, max},                                // the whole 64-bit range
        {std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + (std::uint64_t{1} << 40) + 12345},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("range [" + std::to_string(c.lo) + ", " + std::to_string(c.hi) + "]");
        std::mt19937 engine(12345), reference(12345);
        for (int i = 0; i < 300; ++i) {
            const std::uint64_t v = uniform_draw(engine, c.lo, c.hi);
            ASSERT_EQ(v, reference_draw(reference, c.lo, c.hi)) << "draw " << i;
            ASSERT_GE(v, c.lo);
            ASSERT_LE(v, c.hi);
        }
        // Both consumed the same number of engine outputs.
        EXPECT_EQ(engine(), reference());
    }
}

TEST(UniformDraw, FullWordRangeIsTheRawOutput) {
    std::mt19937 engine(99), raw(99);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(uniform_draw(engine, 10, 10 + kTwo32 - 1), 10 + std::uint64_t{raw()});
}

TEST(UniformDraw, RejectsReversedRange) {
    std::mt19937 engine(1);
    EXPECT_THROW(uniform_draw(engine, 5, 4), std::invalid_argument);
}

// ------------------------------------------------------------- initial picks

// max_iters = 0 returns the sampled points as centroids.
TEST(KMeans, InitialCentroidsFollowTheDrawRule) {
    struct Case {
        std::size_t n, k;
        std::uint32_t seed;
    };
    // n == k samples every point; a large n with a small k exercises the
    // sparse shuffle far from the front of the list.
    const Case cases[] = {{50, 7, 3}, {12, 12, 77}, {100000, 40, 2024}, {1, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
        std::vector<float> data(c.n * 2);
        for (std::size_t i = 0; i < c.n; ++i) {
            data[2 * i] = static_cast<float>(i);
            data[2 * i + 1] = -static_cast<float>(i);
        }
        const auto res = kmeans(data.data(), c.n, 2, 2, c.k, 0, c.seed);
        const auto picks = reference_sample(c.seed, c.n, c.k);
        ASSERT_EQ(res.centroids.size(), c.k * 2);
        for (std::size_t j = 0; j < c.k; ++j) {
            EXPECT_EQ(res.centroids[2 * j], static_cast<float>(picks[j])) << "centroid " << j;
            EXPECT_EQ(res.centroids[2 * j + 1], -static_cast<float>(picks[j])) << "centroid " << j;
        }
        if (c.n == c.k) {
            // Every point is a centroid: each is assigned to its own copy.
            for (std::size_t j = 0; j < c.k; ++j) EXPECT_EQ(res.assignments[picks[j]], j);
        }
    }
}

TEST(KMeans, ZeroIterationsAssignsToTheSampledPoints) {
    const std::size_t n = 300, k = 9, dim = 3;
    const auto data = random_ints(n * dim, -20, 20, 5);
    const auto res = kmeans(data.data(), n, dim, dim, k, 0, 11);
    ASSERT_EQ(res.assignments.size(), n);
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(res.assignments[i], exact_nearest(&data[i * dim], res.centroids.data(), k, dim)) << "point " << i;
}

// ------------------------------------------------------------- iterations

// One Lloyd step recomputed in the test: float sums in point order divided by
// the count, from the sampled centroids and their exact assignments.
TEST(KMeans, OneIterationComputesClusterMeans) {
    const std::size_t n = 400, k = 6, dim = 4;
    const std::uint32_t seed = 8;
    // Distinct integer points (first coordinate i), so no cluster starts
    // empty and every sum and product is exact.
    auto data = random_ints(n * dim, -30, 30, 8);
    for (std::size_t i = 0; i < n; ++i) data[i * dim] = static_cast<float>(i);
    const auto init = kmeans(data.data(), n, dim, dim, k, 0, seed);
    const auto res = kmeans(data.data(), n, dim, dim, k, 1, seed);

    std::vector<float> sums(k * dim, 0.0f);
    std::vector<std::uint64_t> counts(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = exact_nearest(&data[i * dim], init.centroids.data(), k, dim);
        for (std::size_t d = 0; d < dim; ++d) sums[a * dim + d] += data[i * dim + d];
        ++counts[a];
    }
    for (std::size_t j = 0; j < k; ++j) {
        ASSERT_GT(counts[j], 0u);
        for (std::size_t d = 0; d < dim; ++d)
            EXPECT_EQ(res.centroids[j * dim + d], sums[j * dim + d] / static_cast<float>(counts[j]));
    }
    // The returned assignments belong to the returned centroids.
    std::vector<std::uint32_t> again(n);
    assign_nearest(data.data(), n, dim, res.centroids.data(), k, dim, again.data());
    EXPECT_EQ(res.assignments, again);
}

TEST(KMeans, SeedMakesResultsReproducible) {
    const std::size_t n = 2000, k = 16, dim = 8;
    std::mt19937 g(4);
    std::normal_distribution<float> nd;
    std::vector<float> data(n * dim);
    for (auto& x : data) x = nd(g);
    const auto a = kmeans(data.data(), n, dim, dim, k, 6, 42);
    const auto b = kmeans(data.data(), n, dim, dim, k, 6, 42);
    EXPECT_EQ(a.centroids, b.centroids);
    EXPECT_EQ(a.assignments, b.assignments);
    const auto c = kmeans(data.data(), n, dim, dim, k, 6, 43);
    EXPECT_NE(a.centroids, c.centroids);
    // Without a seed the random device picks one: two calls differ.
    const auto u1 = kmeans(data.data(), n, dim, dim, k, 0, std::nullopt);
    const auto u2 = kmeans(data.data(), n, dim, dim, k, 0, std::nullopt);
    EXPECT_NE(u1.centroids, u2.centroids);
}

// A column slice of a wider matrix (stride > dim) clusters exactly like the
// same columns copied out.
TEST(KMeans, StrideSliceMatchesCopiedColumns) {
    const std::size_t n = 700, width = 10, offset = 3, dim = 4, k = 12;
    std::mt19937 g(9);
    std::normal_distribution<float> nd;
    std::vector<float> wide(n * width);
    for (auto& x : wide) x = nd(g);
    std::vector<float> narrow(n * dim);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t d = 0; d < dim; ++d) narrow[i * dim + d] = wide[i * width + offset + d];
    const auto a = kmeans(wide.data() + offset, n, width, dim, k, 5, 17);
    const auto b = kmeans(narrow.data(), n, dim, dim, k, 5, 17);
    EXPECT_EQ(a.centroids, b.centroids);
    EXPECT_EQ(a.assignments, b.assignments);
}

// Duplicates leave clusters empty; the repair splits them so every cluster
// ends up with its own centroid and nothing is left at the zero fill.
TEST(KMeans, DuplicatePointsAreSplitIntoDistinctCentroids) {
    const std::size_t n = 60, k = 4;
    std::vector<float> data(n, 5.0f);
    data[0] = 1.0f;  // one outlier, the rest identical
    const auto res = kmeans(data.data(), n, 1, 1, k, 3, 1);
    std::vector<float> c = res.centroids;
    std::sort(c.begin(), c.end());
    EXPECT_EQ(std::adjacent_find(c.begin(), c.end()), c.end());
    for (float v : c) EXPECT_GE(v, 0.9f);
}

TEST(KMeans, ArgumentErrors) {
    const float dummy[4] = {0, 0, 0, 0};
    const std::size_t big = static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1;
    struct Case {
        std::size_t n, stride, dim, k;
        const char* message;
    };
    // Checks run before the data is touched, so sizes larger than the buffer
    // are safe here.
    const Case cases[] = {
        {3, 1, 1, 4, "kmeans: need at least k points"},
        {3, 1, 1, 0, "kmeans: k must be >= 1"},
        {3, 1, 0, 2, "kmeans: dim must be >= 1"},
        {3, 1, 2, 2, "kmeans: stride must be >= dim"},
        {big, 1, 1, big, "kmeans: k exceeds the 32-bit BLAS size limit"},
        {4, big, big, 2, "kmeans: dim exceeds the 32-bit BLAS size limit"},
        {4, big, 1, 2, "kmeans: stride exceeds the 32-bit BLAS size limit"},
    };
    for (const auto& c : cases) {
        try {
            kmeans(dummy, c.n, c.stride, c.dim, c.k, 1, 1);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// ---------------------------------------------------------- assign_nearest

struct BlockLog {
    static inline std::vector<std::size_t> rows;
    static void record(std::size_t r) { rows.push_back(r); }
};

class AssignNearest : public ::testing::Test {
protected:
    void SetUp() override {
        BlockLog::rows.clear();
        tarn::detail::set_assign_block_hook(&BlockLog::record);
    }
    void TearDown() override { tarn::detail::set_assign_block_hook(nullptr); }
};

// Small integer coordinates make every product exact, so the expected answer
// is known exactly and ties are frequent; duplicate centroids force ties
// between lanes of the vector scan and its scalar tail.
TEST_F(AssignNearest, BlocksOfAtMost1024RowsWithLowestCentroidOnTies) {
    const std::size_t n = 2500, dim = 3, stride = 5, k = 37;
    const auto data = random_ints(n * stride, -2, 2, 21);
    auto cents = random_ints(k * dim, -2, 2, 22);
    for (const auto [dst, src] : {std::pair{30, 5}, std::pair{12, 3}, std::pair{36, 0}, std::pair{20, 19}})
        std::copy_n(&cents[src * dim], dim, &cents[dst * dim]);
    std::vector<std::uint32_t> out(n, 999);
    assign_nearest(data.data(), n, stride, cents.data(), k, dim, out.data());
    EXPECT_EQ(BlockLog::rows, (std::vector<std::size_t>{1024, 1024, 452}));
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(out[i], exact_nearest(&data[i * stride], cents.data(), k, dim)) << "point " << i;
}

// Every path of the scan: fewer than 8 centroids, single blocks of 8, whole
// rounds of 32, and tails of blocks and of single scores after them.
TEST_F(AssignNearest, TiesGoLowForEveryCentroidCount) {
    const std::size_t n = 300, dim = 2;
    const auto data = random_ints(n * dim, -2, 2, 31);
    for (const std::size_t k : {1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40, 63, 64, 65, 100, 257}) {
        SCOPED_TRACE("k=" + std::to_string(k));
        const auto cents = random_ints(k * dim, -2, 2, static_cast<std::uint32_t>(k));
        std::vector<std::uint32_t> out(n, 999);
        assign_nearest(data.data(), n, dim, cents.data(), k, dim, out.data());
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i], exact_nearest(&data[i * dim], cents.data(), k, dim)) << "point " << i;
    }
}

// Blocks spread over the engine's threads (one BLAS thread per product) give
// the assignments and centroids of blocks issued one by one from the calling
// thread (all BLAS threads per product), at every engine thread count, with
// products large enough for the library to split them over its own threads.
// The hook still sees every block once, in order.
TEST_F(AssignNearest, SameAnswersWhicheverThreadsRunTheBlocks) {
    using tarn::detail::BlockThreads;
    const std::size_t n = 5000, dim = 24, k = 160;
    std::mt19937 g(8);
    std::normal_distribution<float> nd;
    std::vector<float> data(n * dim);
    for (auto& x : data) x = nd(g);
    tarn::set_num_threads(1);
    const auto want = kmeans(data.data(), n, dim, dim, k, 3, 5, nullptr, BlockThreads::caller);
    struct Case {
        std::size_t threads;
        BlockThreads blocks;
    };
    for (const Case c : {Case{1, BlockThreads::engine}, Case{2, BlockThreads::engine}, Case{3, BlockThreads::engine},
                         Case{7, BlockThreads::engine}, Case{3, BlockThreads::caller}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " +
                     (c.blocks == BlockThreads::engine ? "engine" : "caller"));
        tarn::set_num_threads(c.threads);
        const auto got = kmeans(data.data(), n, dim, dim, k, 3, 5, nullptr, c.blocks);
        EXPECT_EQ(got.centroids, want.centroids);
        EXPECT_EQ(got.assignments, want.assignments);
        BlockLog::rows.clear();
        std::vector<std::uint32_t> out(n);
        assign_nearest(data.data(), n, dim, want.centroids.data(), k, dim, out.data(), nullptr, c.blocks);
        EXPECT_EQ(out, want.assignments);
        EXPECT_EQ(BlockLog::rows, (std::vector<std::size_t>{1024, 1024, 1024, 1024, 904}));
    }
    tarn::set_num_threads(0);
}

TEST_F(AssignNearest, SmallBatchesUseOneProduct) {
    const float cents[] = {0, 0, 2, 0};
    const float pts[] = {1, 0, 3, 0, -1, 0};  // the first is equidistant
    std::uint32_t out[3];
    assign_nearest(pts, 3, 2, cents, 2, 2, out);
    EXPECT_EQ(BlockLog::rows, (std::vector<std::size_t>{3}));
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 1u);
    EXPECT_EQ(out[2], 0u);
    BlockLog::rows.clear();
    assign_nearest(pts, 0, 2, cents, 2, 2, out);
    EXPECT_TRUE(BlockLog::rows.empty());
}

// The scan starts at centroid 0 and moves only on a strictly smaller score,
// so a NaN score never takes over (and a NaN at centroid 0 is never left).
TEST_F(AssignNearest, NaNScoresNeverWin) {
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* name;
        std::size_t k;
        std::size_t nan_centroid;
        bool nan_point;
        std::size_t nearest;  // the centroid closest to the point
        std::uint32_t expected;
    };
    // Small k takes the plain scan, larger k the vector passes (whole blocks
    // of 8 and 16 scores, then a tail).
    const Case cases[] = {
        {"nan point, plain scan", 5, kNone, true, 3, 0},
        {"nan point, lane scan", 40, kNone, true, 19, 0},
        {"nan centroid skipped, plain scan", 5, 2, false, 3, 3},
        {"nan centroid skipped, single block", 12, 1, false, 9, 9},
        {"nan centroid skipped, first lanes", 40, 2, false, 19, 19},
        {"nan centroid skipped, second lanes", 40, 11, false, 19, 19},
        {"nan centroid skipped, tail", 37, 33, false, 35, 35},
        {"nan centroid 0 keeps 0", 40, 0, false, 19, 0},
        {"nan centroid skipped, third chain", 100, 50, false, 70, 70},
        {"nan centroid skipped, single tail", 101, 100, false, 99, 99},
        {"nan centroid 0 keeps 0, many chains", 257, 0, false, 256, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> cents(c.k);
        for (std::size_t j = 0; j < c.k; ++j) cents[j] = 10.0f + static_cast<float>(j);
        cents[c.nearest] = 0.5f;
        if (c.nan_centroid != kNone) cents[c.nan_centroid] = kNaN;
        const float point = c.nan_point ? kNaN : 0.0f;
        std::uint32_t out = 999;
        assign_nearest(&point, 1, 1, cents.data(), c.k, 1, &out);
        EXPECT_EQ(out, c.expected);
    }
}

// Scores that overflow to +inf: the scan keeps centroid 0 when nothing is
// finite, and otherwise the first finite minimum, wherever it lies.
TEST_F(AssignNearest, InfiniteScoresFollowTheScanRule) {
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t k;
        std::size_t finite;  // the one centroid with a finite score
        std::uint32_t expected;
    };
    for (const Case c : {Case{5, kNone, 0}, Case{40, kNone, 0}, Case{257, kNone, 0}, Case{40, 0, 0},
                         Case{40, 33, 33}, Case{100, 61, 61}, Case{257, 256, 256}}) {
        SCOPED_TRACE("k=" + std::to_string(c.k) + " finite=" + std::to_string(c.finite));
        std::vector<float> cents(c.k, 1e30f);  // squared norm +inf
        if (c.finite != kNone) cents[c.finite] = 3.0f;
        const float point = 0.0f;
        std::uint32_t out = 999;
        assign_nearest(&point, 1, 1, cents.data(), c.k, 1, &out);
        EXPECT_EQ(out, c.expected);
    }
}

// Blocks whose scores outgrow the cache reuse cleared scratch from one block
// to the next (and from one worker's block to its next): every block, the
// short last one included, still gets exact answers with ties kept low.
TEST_F(AssignNearest, WideBlocksGiveExactAnswersBlockAfterBlock) {
    const std::size_t n = 2500, dim = 3, k = 600;
    const auto data = random_ints(n * dim, -3, 3, 41);
    auto cents = random_ints(k * dim, -3, 3, 42);
    std::copy_n(&cents[5 * dim], dim, &cents[599 * dim]);
    for (const std::size_t threads : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        tarn::set_num_threads(threads);
        std::vector<std::uint32_t> out(n, 999);
        assign_nearest(data.data(), n, dim, cents.data(), k, dim, out.data());
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i], exact_nearest(&data[i * dim], cents.data(), k, dim)) << "point " << i;
    }
    tarn::set_num_threads(0);
}

TEST_F(AssignNearest, ArgumentErrors) {
    const float dummy[2] = {0, 0};
    std::uint32_t out[1];
    const std::size_t big = static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1;
    struct Case {
        std::size_t stride, k, dim;
        const char* message;
    };
    const Case cases[] = {
        {1, 0, 1, "assign_nearest: k must be >= 1"},
        {1, 1, 0, "assign_nearest: dim must be >= 1"},
        {1, 1, 2, "assign_nearest: stride must be >= dim"},
        {1, big, 1, "assign_nearest: k exceeds the 32-bit BLAS size limit"},
        {big, 1, big, "assign_nearest: dim exceeds the 32-bit BLAS size limit"},
        {big, 1, 1, "assign_nearest: stride exceeds the 32-bit BLAS size limit"},
    };
    for (const auto& c : cases) {
        try {
            assign_nearest(dummy, 1, c.stride, dummy, c.k, c.dim, out);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_TRUE(BlockLog::rows.empty());
}

// -------------------------------------------------------- nearest_centroid

TEST(NearestCentroid, LowestIndexAmongEqualAndZeroWithoutFiniteDistance) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> cents;  // dim 2
        std::vector<float> vec;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {"nearest", {5, 5, 1, 1, 3, 3}, {0, 0}, 1},
        {"tie goes low", {4, 0, 2, 0, 0, 2, 2, 0}, {0, 0}, 1},
        {"nan centroid skipped", {kNaN, 0, 9, 9, 1, 1}, {0, 0}, 2},
        {"nan vector", {1, 1, 2, 2}, {kNaN, 0}, 0},
        {"all infinitely far", {1e30f, 0, -1e30f, 0}, {-2e30f, 0}, 0},
        {"infinite coordinates", {inf, 0, 0, inf}, {0, 0}, 0},
        {"no centroids", {}, {0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nearest_centroid(c.vec.data(), c.cents.data(), c.cents.size() / 2, 2), c.expected);
    }
}

// ---------------------------------------------------- reseed_empty_clusters

struct ReseedCase {
    const char* name;
    std::vector<float> data;  // dim 1
    std::vector<std::uint32_t> assignments;
    std::vector<float> centroids;  // dim 1
    std::vector<std::uint64_t> counts;
    std::vector<float> expected_centroids;
    std::vector<std::uint64_t> expected_counts;
};

TEST(ReseedEmptyClusters, FarthestPointsThenSplits) {
    constexpr float up = 1.0009765625f, down = 0.9990234375f;
    const std::vector<ReseedCase> cases = {
        {"no empty cluster: nothing changes", {1, 2}, {0, 1}, {1, 2}, {1, 1}, {1, 2}, {1, 1}},
        {"farthest points, nearest of them to the first empty cluster",
         // distances to centroid 0 (at 0): 1, 4, 9, 16 -> points 3 and 2 chosen
         {1, 2, -3, 4},
         {0, 0, 0, 0},
         {0, 7, 7, 7},
         {4, 0, 1, 0},
         {0, -3, 7, 4},
         {4, 0, 1, 0}},
        {"equal distances keep the earlier point",
         {2, -2, 2, -2},
         {0, 0, 0, 0},
         {0, 7},
         {4, 0},
         {0, 2},
         {4, 0}},
        {"points on their centroid are skipped, the rest is split",
         // point 0 lies 1e-4 (squared 1e-8) from its centroid; point 1 is 3 away
         {10.0001f, 13, 10, 10, 10},
         {0, 0, 0, 0, 0},
         {10, 0, 0},
         {5, 0, 0},
         {10 * down, 13, 10 * up},
         {3, 0, 2}},
        {"splits halve the largest count, earlier splits take part",
         // counts {5, 0, 3, 0}: first split of 0 (5 -> 3 + 2), then 0 again
         // (3 ties with 2's 3, first wins: 3 -> 2 + 1)
         {8, 8, 8, 8, 8, 2, 2, 2},
         {0, 0, 0, 0, 0, 2, 2, 2},
         {8, 0, 2, 0},
         {5, 0, 3, 0},
         {8 * down * down, 8 * up, 2, (8 * down) * up},
         {2, 2, 3, 1}},
        {"a NaN distance is never a replacement",
         {kNaN, 4, 4},
         {0, 0, 0},
         {4, 0},
         {3, 0},
         {4 * down, 4 * up},
         {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cents = c.centroids;
        auto counts = c.counts;
        reseed_empty_clusters(c.data.data(), c.data.size(), 1, 1, cents.data(), cents.size(), c.assignments,
                              counts);
        EXPECT_EQ(cents, c.expected_centroids);
        EXPECT_EQ(counts, c.expected_counts);
    }
}

// Rows are read at the given stride, and all dim values are copied or scaled.
TEST(ReseedEmptyClusters, CopiesAndSplitsWholeRowsAtStride) {
    constexpr float up = 1.0009765625f, down = 0.9990234375f;
    // dim 2, stride 3 (third column is padding that must never be read into a
    // centroid).
    const std::vector<float> data = {0, 0, 99, 5, 6, 99, 0, 0, 99};
    const std::vector<std::uint32_t> assign = {0, 0, 0};
    std::vector<float> cents = {0, 0, -1, -1, 4, 8};
    std::vector<std::uint64_t> counts = {3, 0, 0};
    reseed_empty_clusters(data.data(), 3, 3, 2, cents.data(), 3, assign, counts);
    EXPECT_EQ(cents, (std::vector<float>{0, 0, 5, 6, 0, 0}));
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{2, 0, 1}));

    cents = {4, 8, 0, 0};
    counts = {3, 0};
    const std::vector<float> same = {4, 8, 99, 4, 8, 99, 4, 8, 99};
    reseed_empty_clusters(same.data(), 3, 3, 2, cents.data(), 2, assign, counts);
    EXPECT_EQ(cents, (std::vector<float>{4 * down, 8 * down, 4 * up, 8 * up}));
}

TEST(ReseedEmptyClusters, ArgumentErrors) {
    const float data[2] = {1, 2};
    float cents[2] = {0, 0};
    std::vector<std::uint64_t> counts = {2, 0};
    const std::vector<std::uint32_t> short_assign = {0};
    const std::vector<std::uint32_t> bad_assign = {0, 2};
    struct Case {
        std::span<const std::uint32_t> assign;
        std::size_t counts_len;
        const char* message;
    };
    const Case cases[] = {
        {short_assign, 2, "reseed_empty_clusters: fewer assignments than points"},
        {bad_assign, 1, "reseed_empty_clusters: fewer counts than clusters"},
        {bad_assign, 2, "reseed_empty_clusters: assignment out of range"},
    };
    for (const auto& c : cases) {
        try {
            reseed_empty_clusters(data, 2, 1, 1, cents, 2, c.assign, std::span(counts.data(), c.counts_len));
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
