/*
 * Tests PQCodebook end to end: the order of the shape checks, per-subspace k-means training, the
 * ADC, inner-product, list-term and SDC tables, nearest-centroid encoding with its tie and NaN
 * rules, and the binary record that save and load share. Codebooks come either from train or from
 * records written by hand with write_pod and write_vec, so that a test can fix every centroid
 * exactly. Expected values are rebuilt from centroids() in the layout (m * K + j) * S + d, using
 * the same fused multiply-add kernel, so most table checks compare bit for bit. Tests that change
 * the thread count set it back to 0 afterwards.
 */
#include "quant/pq_codebook.h"
#include "kernels/isa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quant/kmeans.h"
#include "core/parallel.h"
#include "io/serialize.h"

namespace {

using tarn::PQCodebook;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Deterministic standard-normal floats: the same seed gives the same values within one build,
// which keeps trained codebooks and queries repeatable across runs.
std::vector<float> normal_data(std::size_t count, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> nd;
    std::vector<float> v(count);
    for (auto& x : v) x = nd(g);
    return v;
}

// Centroid j of subspace m in the documented layout of centroids().
float centroid(const PQCodebook& cb, std::size_t m, std::size_t j, std::size_t d) {
    // Example: with K = 16 and S = 4, subspace 1, centroid 2, coordinate 3 is at (1 * 16 + 2) * 4
    // + 3 = 75.
    const std::size_t K = cb.centroids_per_subspace(), S = cb.subspace_dim();
    return cb.centroids()[(m * K + j) * S + d];
}

// Serializes through save into a string, so tests can compare whole records byte for byte.
std::string record_of(const PQCodebook& cb) {
    std::ostringstream out;
    cb.save(out);
    return out.str();
}

// A trained codebook shared by the table tests: dim 12, 3 subspaces of 4,
// 16 centroids each.
class TrainedCodebook : public ::testing::Test {
protected:
    // 12 / 3 gives subspaces of width 4. Training needs at least kK rows, and kN = 500 is well
    // above that.
    static constexpr std::size_t kDim = 12, kM = 3, kK = 16, kN = 500;
    // Trains with 8 k-means iterations and seed 7. Each test gets a fresh fixture, so the same
    // centroids are rebuilt every time.
    TrainedCodebook() : cb(kDim, kM, kK), data(normal_data(kN * kDim, 1)) { cb.train(data, kN, 8, 7); }
    PQCodebook cb;
    std::vector<float> data;
};

// --------------------------------------------------------------- shape

TEST(PQCodebookShape, ConstructorChecksInOrder) {
    // The cases are listed so that each one breaks an earlier check, or several checks at once,
    // and only the first failing check's message may appear.
    struct Case {
        std::size_t dim, m, k;
        const char* message;
    };
    // {8, 3, 0} is both indivisible and K = 0, yet it reports divisibility. So the checks run in
    // the order: dim and M at least 1, then divisibility, then K in [1, 256].
    const Case cases[] = {
        {0, 0, 0, "dim and num_subspaces must be >= 1"},
        {0, 1, 8, "dim and num_subspaces must be >= 1"},
        {8, 0, 8, "dim and num_subspaces must be >= 1"},
        {8, 3, 0, "dim must be divisible by num_subspaces"},
        {8, 2, 0, "centroids_per_subspace must be in [1, 256]"},
        {8, 2, 257, "centroids_per_subspace must be in [1, 256]"},
    };
    for (const auto& c : cases) {
        try {
            PQCodebook cb(c.dim, c.m, c.k);
            // Reached only if the constructor returned, meaning no exception was thrown for this
            // case.
            ADD_FAILURE() << "no error for " << c.dim << "/" << c.m << "/" << c.k;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(PQCodebookShape, AcceptedShapesStartUntrained) {
    // K = 256 is the top of the accepted range. Before training, all K * dim = 2048 centroid
    // floats are zero.
    PQCodebook cb(8, 2, 256);
    EXPECT_EQ(cb.dim(), 8u);
    EXPECT_EQ(cb.num_subspaces(), 2u);
    EXPECT_EQ(cb.subspace_dim(), 4u);
    EXPECT_EQ(cb.centroids_per_subspace(), 256u);
    EXPECT_EQ(cb.centroids(), std::vector<float>(256 * 8, 0.0f));
    EXPECT_FALSE(cb.has_tables());
    // One code byte per subspace.
    const std::uint8_t code[2] = {0, 0};
    try {
        // SDC distances need the tables built by training, so calling distance_sdc before train
        // throws logic_error.
        cb.distance_sdc(code, code);
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "codebook has not been trained");
    }
}

// K * dim would wrap around 64 bits: refused as an impossible allocation
// instead of building arrays shorter than the loops over them.
TEST(PQCodebookShape, OversizedCodebookIsAnAllocationFailure) {
    // 256 * 2^62 = 2^70, which wraps to 0 in 64 bits. The constructor must throw bad_alloc rather
    // than size its arrays from the wrapped product.
    EXPECT_THROW(PQCodebook(std::size_t{1} << 62, 1, 256), std::bad_alloc);
}

// --------------------------------------------------------------- train

TEST(PQCodebookTrain, NeedsAtLeastKRowsAndAllOfThem) {
    // K = 8 requires at least 8 training rows of 4 floats each.
    PQCodebook cb(4, 2, 8);
    const auto data = normal_data(8 * 4, 3);
    struct Case {
        std::size_t span_len, n;
        const char* message;
    };
    // Case 1: only 7 rows. Case 2: the span is also short, but the row count is reported first.
    // Case 3: 8 rows are claimed but the span holds only 31 of the 32 floats.
    const Case cases[] = {
        {7 * 4, 7, "training set must have at least centroids_per_subspace_ vectors"},
        {3, 7, "training set must have at least centroids_per_subspace_ vectors"},  // row count checked first
        {8 * 4 - 1, 8, "training data holds fewer than n rows"},
    };
    for (const auto& c : cases) {
        try {
            // The span limits what train can see to span_len floats, even though the vector behind
            // it is longer.
            cb.train(std::span(data.data(), c.span_len), c.n, 3, 1);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // A rejected call must leave the codebook untouched: still untrained, with zero centroids.
        EXPECT_FALSE(cb.has_tables());
        EXPECT_EQ(cb.centroids(), std::vector<float>(8 * 4, 0.0f));
    }
}

// With n == K every row is its own cluster: each subspace's centroids are
// exactly the rows' slices, in some order.
TEST(PQCodebookTrain, KRowsBecomeTheCentroids) {
    // S = dim / M = 6 / 3 = 2.
    const std::size_t dim = 6, M = 3, K = 5, S = 2;
    const auto data = normal_data(K * dim, 4);
    PQCodebook cb(dim, M, K);
    // With n == K, k-means has exactly one row per cluster.
    cb.train(data, K, 4, 9);
    ASSERT_TRUE(cb.has_tables());
    for (std::size_t m = 0; m < M; ++m) {
        std::vector<std::vector<float>> got, want;
        for (std::size_t j = 0; j < K; ++j) {
            got.push_back({centroid(cb, m, j, 0), centroid(cb, m, j, 1)});
            want.push_back({data[j * dim + m * S], data[j * dim + m * S + 1]});
        }
        // Sorting both lists removes the cluster order, which training does not fix, before the
        // comparison.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "subspace " << m;
    }
}

// Subspace m is k-means on its column slice with seed + m (wrapping), and the
// result does not depend on how many threads train. The second shape's
// products are large enough for the BLAS library to split them over its own
// threads when called alone, which parallel training keeps it from doing.
TEST(PQCodebookTrain, SubspaceMUsesSeedPlusM) {
    struct Shape {
        std::size_t dim, M, K, n;
    };
    // The second shape has K = 64 and 2100 rows, large enough that the products are split over
    // threads.
    for (const Shape shape : {Shape{8, 4, 6, 300}, Shape{32, 2, 64, 2100}}) {
        const std::size_t dim = shape.dim, M = shape.M, K = shape.K, S = dim / M, n = shape.n;
        SCOPED_TRACE("dim " + std::to_string(dim));
        const auto data = normal_data(n * dim, 5);
        // 0xffffffff makes seed + m wrap for every subspace after the first.
        for (const std::uint32_t seed : {100u, 0xffffffffu}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::vector<float> expected;
            for (std::size_t m = 0; m < M; ++m) {
                // Subspace m starts at column m * S with row stride dim. The cast makes seed + m
                // wrap modulo 2^32.
                const auto r = tarn::detail::kmeans(data.data() + m * S, n, dim, S, K, 5,
                                                    static_cast<std::uint32_t>(seed + m));
                expected.insert(expected.end(), r.centroids.begin(), r.centroids.end());
            }
            // One thread and three threads must give the same centroids, to the bit.
            for (const std::size_t threads : {1u, 3u}) {
                tarn::set_num_threads(threads);
                PQCodebook cb(dim, M, K);
                cb.train(data, n, 5, seed);
                EXPECT_EQ(cb.centroids(), expected) << threads << " threads";
            }
            // 0 is also the value the progress tests' teardown restores.
            tarn::set_num_threads(0);
        }
    }
    const std::size_t dim = 8, M = 4, K = 6, S = 2, n = 300;
    const auto data = normal_data(n * dim, 5);
    // Seed 2^32 - 1 gives subspace 1 the seed 0.
    PQCodebook wrapped(dim, M, K);
    wrapped.train(data, n, 5, 0xffffffffu);
    // Subspace 1 reads columns from offset S, and its seed 0xffffffff + 1 wraps to 0.
    const auto sub1 = tarn::detail::kmeans(data.data() + S, n, dim, S, K, 5, 0u);
    // Subspace 1's centroids start at K * S = 12 in centroids().
    EXPECT_TRUE(std::equal(sub1.centroids.begin(), sub1.centroids.end(), wrapped.centroids().begin() + K * S));
}

TEST(PQCodebookTrain, RetrainingWithTheSameSeedIsIdentical) {
    const auto data = normal_data(400 * 8, 6);
    PQCodebook cb(8, 2, 16);
    cb.train(data, 400, 6, 31);
    // Copies are taken so the retrain cannot alias the values being compared.
    const auto first = cb.centroids();
    const auto first_sdc = cb.sdc_table();
    cb.train(data, 400, 6, 31);
    EXPECT_EQ(cb.centroids(), first);
    EXPECT_EQ(cb.sdc_table(), first_sdc);
}

// --------------------------------------------------------------- tables

// Every table entry, recomputed straight from centroids() in the natural
// (subspace, centroid, coordinate) order with the same fused terms: equal to
// the bit, which checks the flipped copy and each fused form.
TEST_F(TrainedCodebook, QueryTablesMatchTheirDefinitions) {
    const auto x = normal_data(kDim, 11);
    const auto y = normal_data(kDim, 12);
    // Each table is M rows of K entries, one row per subspace.
    std::vector<float> adc(kM * kK), inner(kM * kK), term(kM * kK);
    cb.compute_adc_table(x, adc);
    cb.compute_inner_table(x, inner);
    cb.compute_list_term(y, term);
    const std::size_t S = cb.subspace_dim();
    for (std::size_t m = 0; m < kM; ++m) {
        for (std::size_t j = 0; j < kK; ++j) {
            float a = 0, in = 0, t = 0;
            double exact_a = 0, exact_in = 0, exact_t = 0;
            for (std::size_t d = 0; d < S; ++d) {
                const float c = centroid(cb, m, j, d), xv = x[m * S + d], yv = y[m * S + d];
                // The same kernel_madd order as the library must give equal floats: adc
                // accumulates (x - c)^2.
                a = tarn::detail::kernel_madd(xv - c, xv - c, a);
                in = tarn::detail::kernel_madd(-2.0f * xv, c, in);
                // The list term accumulates c * (2y + c), which is c^2 + 2yc. The inner table
                // accumulates -2xc.
                t = tarn::detail::kernel_madd(c, 2.0f * yv + c, t);
                // Double-precision sums confirm that the fused forms stay within 1e-4 of the exact
                // values.
                exact_a += (double(xv) - c) * (double(xv) - c);
                exact_in += -2.0 * xv * c;
                exact_t += double(c) * c + 2.0 * yv * c;
            }
            const std::size_t at = m * kK + j;
            EXPECT_EQ(adc[at], a) << m << "," << j;
            EXPECT_EQ(inner[at], in) << m << "," << j;
            EXPECT_EQ(term[at], t) << m << "," << j;
            EXPECT_NEAR(adc[at], exact_a, 1e-4);
            EXPECT_NEAR(inner[at], exact_in, 1e-4);
            EXPECT_NEAR(term[at], exact_t, 1e-4);
        }
    }
}

// ||x - y - c||^2 = ||x - y||^2 + term(y)[c] + inner(x)[c], summed over the
// subspaces of a code.
TEST_F(TrainedCodebook, ListTermAndInnerTableGiveTheResidualDistance) {
    const auto x = normal_data(kDim, 13);
    const auto y = normal_data(kDim, 14);
    std::vector<float> resid(kDim), adc(kM * kK), inner(kM * kK), term(kM * kK);
    float coarse = 0;
    for (std::size_t d = 0; d < kDim; ++d) {
        resid[d] = x[d] - y[d];
        coarse += resid[d] * resid[d];
    }
    cb.compute_adc_table(resid, adc);
    cb.compute_inner_table(x, inner);
    cb.compute_list_term(y, term);
    // The code comes from the residual, and both sums below use that same code.
    const auto code = cb.encode(resid);
    // Expanding gives ||x - y - c||^2 = ||x - y||^2 + (||c||^2 + 2y·c) + (-2x·c), so coarse plus
    // term plus inner equals the ADC entry on the residual.
    float via_adc = 0, via_terms = coarse;
    for (std::size_t m = 0; m < kM; ++m) {
        via_adc += adc[m * kK + code[m]];
        via_terms += term[m * kK + code[m]] + inner[m * kK + code[m]];
    }
    // The tolerance scales with the distance, since the two sums round differently.
    EXPECT_NEAR(via_terms, via_adc, 1e-4 * (1 + via_adc));
}

TEST_F(TrainedCodebook, SdcTableIsSymmetricWithZeroDiagonal) {
    const auto& sdc = cb.sdc_table();
    // One K by K block per subspace: 3 * 16 * 16 = 768 entries.
    ASSERT_EQ(sdc.size(), kM * kK * kK);
    const std::size_t S = cb.subspace_dim();
    for (std::size_t m = 0; m < kM; ++m) {
        for (std::size_t a = 0; a < kK; ++a) {
            EXPECT_EQ(sdc[m * kK * kK + a * kK + a], 0.0f);
            for (std::size_t b = 0; b < kK; ++b) {
                float want = 0;
                for (std::size_t d = 0; d < S; ++d) {
                    const float diff = centroid(cb, m, a, d) - centroid(cb, m, b, d);
                    // std::fma in coordinate order has to reproduce each entry exactly, not just
                    // approximately.
                    want = std::fma(diff, diff, want);
                }
                EXPECT_EQ(sdc[m * kK * kK + a * kK + b], want);
                EXPECT_EQ(sdc[m * kK * kK + a * kK + b], sdc[m * kK * kK + b * kK + a]);
            }
        }
    }
}

TEST_F(TrainedCodebook, SdcDistanceSumsTableEntries) {
    // The codes of the first two training rows.
    const auto a = cb.encode(std::span(data.data(), kDim));
    const auto b = cb.encode(std::span(data.data() + kDim, kDim));
    const auto& sdc = cb.sdc_table();
    float want = 0;
    for (std::size_t m = 0; m < kM; ++m) want += sdc[m * kK * kK + a[m] * kK + b[m]];
    // The entries are summed in subspace order, so the float result must be equal, not merely
    // close.
    EXPECT_EQ(cb.distance_sdc(a, b), want);
    EXPECT_EQ(cb.distance_sdc(b, a), want);
    EXPECT_EQ(cb.distance_sdc(a, a), 0.0f);
}

// --------------------------------------------------------------- encode

TEST_F(TrainedCodebook, EncodePicksTheNearestCentroidPerSubspace) {
    // Scratch of M * K floats for encode_into, sized like one ADC table.
    std::vector<float> scratch(kM * kK);
    std::vector<std::uint8_t> into(kM);
    for (std::size_t i = 0; i < 50; ++i) {
        const std::span<const float> x(data.data() + i * kDim, kDim);
        std::vector<float> adc(kM * kK);
        cb.compute_adc_table(x, adc);
        const auto code = cb.encode(x);
        cb.encode_into(x, into.data(), scratch.data());
        EXPECT_EQ(into, code);
        for (std::size_t m = 0; m < kM; ++m)
            for (std::size_t j = 0; j < code[m]; ++j) EXPECT_GT(adc[m * kK + j], adc[m * kK + code[m]]);
    }
}

// Hand-made centroids loaded from a record: a slice equal to a centroid gets
// its number unless a lower one is identical; equal distances go low; NaN
// slices stay inside their row.
TEST(PQCodebookEncode, ExactMatchesTiesAndNaN) {
    // dim 2, two subspaces of 1, K = 4. Subspace 0: {0, 3, 3, 7};
    // subspace 1: {5, 1, 9, -1}.
    std::ostringstream rec;
    // The record is dim, M and K as uint64 values, then the centroid vector as written by
    // write_vec.
    tarn::detail::write_pod<std::uint64_t>(rec, 2);
    tarn::detail::write_pod<std::uint64_t>(rec, 2);
    tarn::detail::write_pod<std::uint64_t>(rec, 4);
    // Subspace 0 holds entries 0 to 3 and subspace 1 holds entries 4 to 7, each with width 1.
    tarn::detail::write_vec(rec, std::vector<float>{0, 3, 3, 7, 5, 1, 9, -1});
    std::istringstream in(rec.str());
    const auto cb = PQCodebook::load(in);
    struct Case {
        const char* name;
        float x0, x1;
        std::uint8_t c0, c1;
    };
    // Traces: 7 gives 3 and 9 gives 2. 3 matches centroids 1 and 2 and takes 1. A NaN slice makes
    // every distance NaN, so the code is 0. An infinite slice makes every (inf - c)^2 infinite,
    // all equal, so it goes low to 0.
    const Case cases[] = {
        {"exact centroids", 7, 9, 3, 2},
        {"duplicate centroid goes low", 3, -1, 1, 3},
        {"equidistant goes low", 5, 0, 1, 1},  // 5: 3 and 7 at 2; 0: 1 and -1 at 1
        {"nan slice", kNaN, 9, 0, 2},
        {"both nan", kNaN, kNaN, 0, 0},
        {"infinite slice: all entries equal", std::numeric_limits<float>::infinity(), 1, 0, 1},
    };
    std::vector<float> scratch(8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const float x[2] = {c.x0, c.x1};
        EXPECT_EQ(cb->encode(x), (std::vector<std::uint8_t>{c.c0, c.c1}));
        // Prefilled with 255, so any byte encode_into fails to write shows up.
        std::uint8_t into[2] = {255, 255};
        cb->encode_into(x, into, scratch.data());
        EXPECT_EQ(into[0], c.c0);
        EXPECT_EQ(into[1], c.c1);
    }
}

// The coding rule written out on the ADC table: per subspace, the running
// minimum from entry 0 taking only strictly smaller entries, then the first
// entry equal to it (0 when nothing equals it: a NaN entry 0).
std::vector<std::uint8_t> reference_code(const PQCodebook& cb, const float* x) {
    // Comparisons with NaN are false, so a NaN never becomes best unless it is entry 0. Then
    // nothing equals best and the code stays 0. Example: the row {NaN, 2, 1} gives code 0.
    const std::size_t M = cb.num_subspaces(), K = cb.centroids_per_subspace();
    std::vector<float> adc(M * K);
    cb.compute_adc_table(std::span<const float>(x, cb.dim()), adc);
    std::vector<std::uint8_t> code(M, 0);
    for (std::size_t m = 0; m < M; ++m) {
        const float* row = adc.data() + m * K;
        float best = row[0];
        for (std::size_t j = 1; j < K; ++j)
            if (row[j] < best) best = row[j];
        for (std::size_t j = 0; j < K; ++j)
            if (row[j] == best) {
                code[m] = static_cast<std::uint8_t>(j);
                break;
            }
    }
    return code;
}

// Builds a codebook with exactly the given centroids by loading a hand-written record, without
// training.
std::unique_ptr<PQCodebook> codebook_of(std::size_t dim, std::size_t M, std::size_t K, std::vector<float> cents) {
    std::ostringstream rec;
    tarn::detail::write_pod<std::uint64_t>(rec, dim);
    tarn::detail::write_pod<std::uint64_t>(rec, M);
    tarn::detail::write_pod<std::uint64_t>(rec, K);
    tarn::detail::write_vec(rec, cents);
    std::istringstream in(rec.str());
    return PQCodebook::load(in);
}

// Batch coding gives every row the code of the rule above, for centroid
// counts on each side of the 8- and 64-wide vector steps and every subspace
// width, on data built for ties (small integers, duplicated centroids, rows
// on centroids and halfway between them), overflow to +inf (huge values),
// underflow to zero (tiny values), and NaN or infinite coordinates in rows
// and centroids.
TEST(PQCodebookEncode, BatchMatchesTheRuleOnTiesOverflowAndNaN) {
    const float kInf = std::numeric_limits<float>::infinity();
    struct Shape {
        std::size_t S, K;
    };
    struct Data {
        const char* name;
        // At 1e19, differences up to 4e19 square past the float maximum to +inf. At 1e-23, squares
        // fall below the smallest subnormal and become 0.
        float scale;       // multiplies integer coordinates in [-2, 2]
        bool poison_rows;  // some coordinates NaN or +-inf
        bool poison_cents;
    };
    // K values of 7, 8, 9, 63, 64 and 65 sit on each side of the 8-wide and 64-wide blocks. K =
    // 256 is the largest allowed.
    const Shape shapes[] = {{1, 1}, {1, 7}, {3, 8}, {2, 9}, {8, 16}, {4, 63}, {8, 64}, {3, 65}, {8, 200}, {8, 256},
                            {5, 256}};
    const Data kinds[] = {
        {"integers", 1.0f, false, false},    {"halves", 0.5f, false, false},
        {"huge", 1e19f, false, false},       {"tiny", 1e-23f, false, false},
        {"nan/inf rows", 1.0f, true, false}, {"nan/inf centroids", 1.0f, false, true},
    };
    // One fixed generator for all shapes, so every run builds the same data.
    std::mt19937 g(77);
    std::uniform_int_distribution<int> coord(-2, 2), pick(0, 9);
    const float poison[] = {kNaN, kInf, -kInf};
    for (const Shape sh : shapes) {
        const std::size_t M = 3, dim = M * sh.S, n = 150;
        for (const Data& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + " S=" + std::to_string(sh.S) + " K=" + std::to_string(sh.K));
            std::vector<float> cents(sh.K * dim);
            for (auto& c : cents) c = static_cast<float>(coord(g)) * kind.scale;
            // Duplicates, including of centroid 0 and of the last one.
            for (std::size_t m = 0; m < M && sh.K > 2; ++m) {
                float* sub = cents.data() + m * sh.K * sh.S;
                std::copy_n(sub, sh.S, sub + (sh.K - 1) * sh.S);
                std::copy_n(sub + (sh.K / 2) * sh.S, sh.S, sub + (sh.K / 2 + 1) * sh.S);
            }
            if (kind.poison_cents)
                for (std::size_t i = 0; i < cents.size(); i += 7) cents[i] = poison[i % 3];
            const auto cb = codebook_of(dim, M, sh.K, cents);

            std::vector<float> rows(n * dim);
            for (std::size_t i = 0; i < n; ++i) {
                float* r = rows.data() + i * dim;
                for (std::size_t m = 0; m < M; ++m) {
                    const float* sub = cents.data() + m * sh.K * sh.S;
                    const float* a = sub + (i % sh.K) * sh.S;
                    // b is a second centroid, chosen as (7i + 3) mod K, so the halfway rows lie
                    // between two different centroids.
                    const float* b = sub + ((i * 7 + 3) % sh.K) * sh.S;
                    for (std::size_t d = 0; d < sh.S; ++d) {
                        switch (i % 3) {
                            case 0: r[m * sh.S + d] = a[d]; break;                        // on a centroid
                            case 1: r[m * sh.S + d] = 0.5f * a[d] + 0.5f * b[d]; break;  // halfway
                            default: r[m * sh.S + d] = static_cast<float>(coord(g)) * kind.scale;
                        }
                    }
                }
                // About 4 rows in 10 get one poisoned coordinate, at an index drawn from 0 to 9
                // and reduced modulo dim.
                if (kind.poison_rows && pick(g) < 4) r[static_cast<std::size_t>(pick(g)) % dim] = poison[i % 3];
            }

            // Prefilled with 255, so any code the batch leaves unwritten fails the comparison.
            std::vector<std::uint8_t> batch(n * M, 255);
            cb->encode_batch(rows.data(), n, batch.data());
            for (std::size_t i = 0; i < n; ++i) {
                const auto want = reference_code(*cb, rows.data() + i * dim);
                // ASSERT stops at the first bad row, so one failure does not flood the log.
                ASSERT_TRUE(std::equal(want.begin(), want.end(), batch.begin() + i * M)) << "row " << i;
                ASSERT_EQ(cb->encode(std::span<const float>(rows.data() + i * dim, dim)), want) << "row " << i;
            }
        }
    }
}

// The three query tables at every blocking of the centroids (64 at a time,
// 8 at a time, the last K % 8 one by one; two ADC tables at once go 32 at a
// time; eight interleaved ADC tables four centroids at a time, the last
// K % 4 one by one) against the rule written out per entry, bit for bit,
// with values that overflow and with NaN/inf coordinates.
TEST(PQCodebookTables, EveryEntryFollowsItsRuleAtEveryBlocking) {
    const float kInf = std::numeric_limits<float>::infinity();
    struct Shape {
        std::size_t S, K;
    };
    // K = 7 uses only the tail that goes one centroid at a time. 63, 64 and 65 sit on each side of
    // the 64-wide block.
    const Shape shapes[] = {{4, 7}, {3, 8}, {2, 63}, {4, 64}, {3, 65}, {8, 200}, {5, 256}};
    // At 3e19, squared differences exceed the float maximum and become inf.
    const float scales[] = {1.0f, 3e19f};
    // Compares bit patterns, so NaN matches NaN with the same bits, and +0 and -0 count as
    // different.
    const auto bits = [](float f) {
        std::uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        return b;
    };
    for (const Shape sh : shapes) {
        for (const float scale : scales) {
            for (const bool poison : {false, true}) {
                SCOPED_TRACE("S=" + std::to_string(sh.S) + " K=" + std::to_string(sh.K) +
                             " scale=" + std::to_string(scale) + (poison ? " nan/inf" : ""));
                const std::size_t M = 2, dim = M * sh.S;
                auto cents = normal_data(sh.K * dim, static_cast<std::uint32_t>(sh.K * 31 + sh.S));
                for (auto& c : cents) c *= scale;
                auto x = normal_data(dim, 5), y = normal_data(dim, 6);
                for (auto& v : x) v *= scale;
                for (auto& v : y) v *= scale;
                if (poison) {
                    // The modulo keeps each poisoned index inside the array for every shape.
                    cents[3 % cents.size()] = kNaN;
                    cents[(sh.K / 2) * sh.S % cents.size()] = kInf;
                    x[1 % dim] = -kInf;
                    y[0] = kNaN;
                }
                const auto cb = codebook_of(dim, M, sh.K, cents);
                std::vector<float> adc(M * sh.K), inner(M * sh.K), term(M * sh.K);
                cb->compute_adc_table(x, adc);
                cb->compute_inner_table(x, inner);
                cb->compute_list_term(y, term);
                // Two tables at once, x in either place: each one as if alone.
                std::vector<float> pair0(M * sh.K), pair1(M * sh.K), swap0(M * sh.K), swap1(M * sh.K),
                    adc_y(M * sh.K);
                // The first output table belongs to the first vector. The swapped call checks that
                // the roles follow argument position.
                cb->compute_adc_tables(x, y, pair0, pair1);
                cb->compute_adc_tables(y, x, swap0, swap1);
                cb->compute_adc_table(y, adc_y);
                // Eight vectors at once, interleaved: x, y and six others,
                // each lane as if alone.
                std::vector<std::vector<float>> lanes = {x, y};
                for (std::uint32_t r = 2; r < 8; ++r) {
                    lanes.push_back(normal_data(dim, 40 + r));
                    for (auto& v : lanes.back()) v *= scale;
                }
                // Coordinate d of lane r is stored at d * 8 + r, and table entry at of lane r is
                // read from at * 8 + r.
                std::vector<float> x_t(dim * 8), x8(M * sh.K * 8);
                for (std::size_t r = 0; r < 8; ++r)
                    for (std::size_t d = 0; d < dim; ++d) x_t[d * 8 + r] = lanes[r][d];
                cb->compute_adc_tables_x8(x_t.data(), x8.data());
                for (std::size_t r = 0; r < 8; ++r) {
                    std::vector<float> alone(M * sh.K);
                    cb->compute_adc_table(lanes[r], alone);
                    for (std::size_t at = 0; at < M * sh.K; ++at)
                        ASSERT_EQ(bits(x8[at * 8 + r]), bits(alone[at])) << "lane " << r << ", entry " << at;
                }
                for (std::size_t m = 0; m < M; ++m) {
                    for (std::size_t j = 0; j < sh.K; ++j) {
                        float a = 0, ay = 0, in = 0, t = 0;
                        for (std::size_t d = 0; d < sh.S; ++d) {
                            // The same layout that centroids() uses.
                            const float c = cents[(m * sh.K + j) * sh.S + d];
                            const float xv = x[m * sh.S + d], yv = y[m * sh.S + d];
                            a = tarn::detail::kernel_madd(xv - c, xv - c, a);
                            ay = tarn::detail::kernel_madd(yv - c, yv - c, ay);
                            in = tarn::detail::kernel_madd(-2.0f * xv, c, in);
                            t = tarn::detail::kernel_madd(c, 2.0f * yv + c, t);
                        }
                        const std::size_t at = m * sh.K + j;
                        ASSERT_EQ(bits(adc[at]), bits(a)) << m << "," << j;
                        ASSERT_EQ(bits(adc_y[at]), bits(ay)) << m << "," << j;
                        ASSERT_EQ(bits(pair0[at]), bits(a)) << m << "," << j;
                        ASSERT_EQ(bits(pair1[at]), bits(ay)) << m << "," << j;
                        ASSERT_EQ(bits(swap0[at]), bits(ay)) << m << "," << j;
                        ASSERT_EQ(bits(swap1[at]), bits(a)) << m << "," << j;
                        ASSERT_EQ(bits(inner[at]), bits(in)) << m << "," << j;
                        ASSERT_EQ(bits(term[at]), bits(t)) << m << "," << j;
                    }
                }
            }
        }
    }
}

TEST(PQCodebookEncode, SingleCentroidGivesZeroCodesAndDistances) {
    const auto data = normal_data(20 * 6, 8);
    // K = 1 with 20 rows satisfies the row-count check.
    PQCodebook cb(6, 3, 1);
    cb.train(data, 20, 3, 2);
    for (std::size_t i = 0; i < 20; ++i) {
        const auto a = cb.encode(std::span(data.data() + i * 6, 6));
        // With a single centroid, every subspace codes to 0 and every SDC entry is 0.
        EXPECT_EQ(a, std::vector<std::uint8_t>(3, 0));
        EXPECT_EQ(cb.distance_sdc(a, a), 0.0f);
    }
}

// --------------------------------------------------------------- record

TEST_F(TrainedCodebook, RecordRoundTrip) {
    const std::string bytes = record_of(cb);
    // Four uint64 fields take 32 bytes, then 4 bytes per float: 32 + 4 * 16 * 12 = 800.
    ASSERT_EQ(bytes.size(), 32 + 4 * kK * kDim);
    std::uint64_t fields[4];
    std::memcpy(fields, bytes.data(), sizeof fields);
    EXPECT_EQ(fields[0], kDim);
    EXPECT_EQ(fields[1], kM);
    EXPECT_EQ(fields[2], kK);
    // The fourth field is the length of the centroid vector, K * dim = 192.
    EXPECT_EQ(fields[3], kK * kDim);
    EXPECT_EQ(std::memcmp(bytes.data() + 32, cb.centroids().data(), 4 * kK * kDim), 0);

    std::istringstream in(bytes);
    const auto loaded = PQCodebook::load(in);
    EXPECT_EQ(loaded->dim(), kDim);
    EXPECT_EQ(loaded->num_subspaces(), kM);
    EXPECT_EQ(loaded->subspace_dim(), kDim / kM);
    EXPECT_EQ(loaded->centroids_per_subspace(), kK);
    EXPECT_EQ(loaded->centroids(), cb.centroids());
    EXPECT_EQ(loaded->sdc_table(), cb.sdc_table());
    // load must stop exactly at the end of the record, so later records in the same stream stay
    // readable.
    EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(bytes.size()));  // nothing read past the record
    const auto x = normal_data(kDim, 15);
    std::vector<float> t1(kM * kK), t2(kM * kK);
    cb.compute_adc_table(x, t1);
    loaded->compute_adc_table(x, t2);
    EXPECT_EQ(t1, t2);
    // Saving the loaded codebook reproduces the original bytes.
    EXPECT_EQ(record_of(*loaded), bytes);
}

TEST(PQCodebookRecord, MalformedRecordsAreRejected) {
    // A valid record for dim 4, M 2, K 3 (12 centroid floats).
    const auto header = [](std::uint64_t dim, std::uint64_t m, std::uint64_t k, std::uint64_t len) {
        std::ostringstream out;
        for (const std::uint64_t v : {dim, m, k, len}) tarn::detail::write_pod(out, v);
        return out.str();
    };
    // 48 zero bytes, which is 12 floats.
    const std::string floats(4 * 12, '\0');
    const std::string good = header(4, 2, 3, 12) + floats;
    enum Kind { Runtime, Invalid };
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
        const char* message;
    };
    // The cut offsets 5, 12, 23 and 30 fall inside the fields that occupy bytes 0–8, 8–16, 16–24
    // and 24–32.
    const std::vector<Case> cases = {
        {"empty", "", Runtime, "truncated file"},
        {"cut in dim", good.substr(0, 5), Runtime, "truncated file"},
        {"cut in num_subspaces", good.substr(0, 12), Runtime, "truncated file"},
        {"cut in centroids_per_subspace", good.substr(0, 23), Runtime, "truncated file"},
        {"cut in length", good.substr(0, 30), Runtime, "truncated file"},
        {"cut in centroids", good.substr(0, good.size() - 1), Runtime, "truncated file"},
        {"length one too many", header(4, 2, 3, 13) + floats + "abcd", Runtime,
         "corrupt file: vector length exceeds expected size"},
        {"length one too few", header(4, 2, 3, 11) + floats, Runtime, "corrupt file: unexpected number of centroids"},
        {"zero dim", header(0, 2, 3, 0), Invalid, "dim and num_subspaces must be >= 1"},
        {"zero subspaces", header(4, 0, 3, 0), Invalid, "dim and num_subspaces must be >= 1"},
        {"indivisible", header(4, 3, 3, 12) + floats, Invalid, "dim must be divisible by num_subspaces"},
        {"zero centroids", header(4, 2, 0, 0), Invalid, "centroids_per_subspace must be in [1, 256]"},
        {"too many centroids", header(4, 2, 257, 12) + floats, Invalid,
         "centroids_per_subspace must be in [1, 256]"},
        // A hostile header must not size anything before the data is there.
        {"huge dim, short data", header(std::uint64_t{1} << 40, 1, 256, std::uint64_t{1} << 48) + floats, Runtime,
         "truncated file"},
        {"dim whose K * dim wraps", header(std::uint64_t{1} << 62, 1, 256, 12) + floats, Runtime,
         "corrupt file: unexpected number of centroids"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.bytes);
        try {
            PQCodebook::load(in);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.kind, Invalid);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.kind, Runtime);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    std::istringstream in(good);
    // A valid record builds its tables on load, without any training.
    EXPECT_TRUE(PQCodebook::load(in)->has_tables());
}

}  // namespace
