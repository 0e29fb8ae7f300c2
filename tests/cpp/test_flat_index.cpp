// FlatIndex: construction, ids and removal, exact k-nearest search with its
// tie order, the file body and its loader's checks.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/distance.h"
#include "flat/flat_index.h"
#include "index_test_util.h"
#include "core/parallel.h"
#include "io/serialize.h"

using namespace tarn;
using tarn::testing::Bytes;
using tarn::testing::expect_error;
using tarn::testing::expect_same;
using tarn::testing::ids_of;
using tarn::testing::random_vectors;
using tarn::testing::saved;

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Every live vector in ascending (distance, slot) order, computed the plain way.
std::vector<Neighbor> brute_force(const std::vector<float>& rows, std::size_t dim, const std::vector<bool>& deleted,
                                  const std::vector<std::int64_t>& ids, const float* q) {
    std::vector<std::pair<float, std::size_t>> all;
    for (std::size_t s = 0; s < deleted.size(); ++s)
        if (!deleted[s]) all.emplace_back(l2_distance(rows.data() + s * dim, q, dim), s);
    std::sort(all.begin(), all.end());
    std::vector<Neighbor> out;
    for (const auto& [d, s] : all) out.push_back({ids.empty() ? static_cast<std::int64_t>(s) : ids[s], d});
    return out;
}

// Loads a whole Flat file from bytes the way the file loader does.
std::unique_ptr<FlatIndex> load_bytes(const std::string& bytes) {
    std::istringstream in(bytes, std::ios::binary);
    const auto header = detail::read_header(in);
    EXPECT_EQ(header.kind, 1);
    return FlatIndex::load_body(in, header.version);
}

// A 2-d index whose vectors lie on the x axis at the given positions.
std::unique_ptr<FlatIndex> on_axis(const std::vector<float>& xs, bool custom = false,
                                   const std::vector<std::int64_t>& ids = {}) {
    auto index = std::make_unique<FlatIndex>(2, 4, custom);
    std::vector<float> rows;
    for (float x : xs) rows.insert(rows.end(), {x, 0.0f});
    index->add_batch(rows, xs.size(), custom ? ids.data() : nullptr);
    return index;
}

}  // namespace

// ---- construction and ids ------------------------------------------------------

TEST(FlatIndex, Construction) {
    expect_error<std::invalid_argument>([] { FlatIndex(0, 16, false); }, "dim must be >= 1");
    FlatIndex one(1, 0, true);
    EXPECT_EQ(one.dim(), 1u);
    EXPECT_EQ(one.size(), 0u);
    EXPECT_EQ(one.slots(), 0u);
    EXPECT_TRUE(one.custom_ids());
    EXPECT_FALSE(one.wrapped());
    // dim * capacity beyond any vector must not wrap around to a small reserve.
    EXPECT_THROW(FlatIndex(1u << 20, std::size_t{1} << 60, false), std::length_error);
}

TEST(FlatIndex, SequentialIdsAndRemoval) {
    auto index = on_axis({0, 1, 2});
    EXPECT_EQ(ids_of(index->query(std::vector<float>{0, 0}, 10)), (std::vector<std::int64_t>{0, 1, 2}));
    const std::int64_t drop[] = {1, 1, -1, 4, 99};  // repeated, negative and unknown ids count nothing
    EXPECT_EQ(index->remove(drop), 1u);
    EXPECT_EQ(index->size(), 2u);
    EXPECT_EQ(index->slots(), 3u);
    index->add(std::vector<float>{1, 0});  // next id continues after every slot ever issued
    EXPECT_EQ(ids_of(index->query(std::vector<float>{1, 0}, 10)), (std::vector<std::int64_t>{3, 0, 2}));
    EXPECT_EQ(index->remove(drop), 0u);
}

TEST(FlatIndex, CustomIds) {
    auto index = on_axis({5, 1, 3}, true, {70, 10, 30});
    EXPECT_EQ(ids_of(index->query(std::vector<float>{0, 0}, 3)), (std::vector<std::int64_t>{10, 30, 70}));
    expect_error<std::invalid_argument>([&] { index->add(std::vector<float>{0, 0}); },
                                        "ids are required: this index was created with custom ids");
    const std::int64_t gone[] = {10};
    EXPECT_EQ(index->remove(gone), 1u);
    const std::int64_t again[] = {10};
    index->add_batch(std::vector<float>{9, 0}, 1, again);  // a removed id may come back, in a new slot
    EXPECT_EQ(index->slots(), 4u);
    EXPECT_EQ(ids_of(index->query(std::vector<float>{9, 0}, 1)), (std::vector<std::int64_t>{10}));
}

TEST(FlatIndex, RefusedBatchChangesNothing) {
    struct Case {
        bool custom;
        std::vector<std::int64_t> ids;  // empty: pass a null pointer
        const char* message;
    };
    const Case cases[] = {
        {true, {3, -1}, "ids must be >= 0, got -1"},
        {true, {4, 4}, "duplicate id 4 in this batch"},
        {true, {7, 1}, "id 1 is already in the index"},
        {true, {}, "ids are required: this index was created with custom ids"},
        {false, {5, 6}, "ids are not accepted: this index was created without custom ids"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto index = on_axis({1}, c.custom, {1});
        const std::string before = saved(*index);
        expect_error<std::invalid_argument>(
            [&] { index->add_batch(std::vector<float>{2, 0, 3, 0}, 2, c.ids.empty() ? nullptr : c.ids.data()); },
            c.message);
        EXPECT_EQ(index->size(), 1u);
        EXPECT_EQ(saved(*index), before);  // rows and id map untouched
    }
}

// ---- search --------------------------------------------------------------------

TEST(FlatIndex, QueryMatchesBruteForce) {
    const std::size_t dim = 13, n = 300;
    const auto rows = random_vectors(n * dim, 1);
    const auto queries = random_vectors(5 * dim, 2);
    for (const bool custom : {false, true}) {
        FlatIndex index(dim, 8, custom);
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::int64_t>(1000 - 3 * i));
        index.add_batch(rows, n, custom ? ids.data() : nullptr);
        std::vector<bool> deleted(n, false);
        std::vector<std::int64_t> drop;
        for (std::size_t s = 0; s < n; s += 7) {
            deleted[s] = true;
            drop.push_back(custom ? ids[s] : static_cast<std::int64_t>(s));
        }
        ASSERT_EQ(index.remove(drop), drop.size());
        for (std::size_t q = 0; q < 5; ++q) {
            const float* x = queries.data() + q * dim;
            const auto want = brute_force(rows, dim, deleted, custom ? ids : std::vector<std::int64_t>{}, x);
            for (const std::size_t k : {std::size_t{1}, std::size_t{10}, index.size(), index.size() + 1}) {
                SCOPED_TRACE(k);
                expect_same(index.query(std::span<const float>(x, dim), k),
                            std::vector<Neighbor>(want.begin(), want.begin() + std::min(k, want.size())));
            }
        }
    }
}

TEST(FlatIndex, DegenerateK) {
    FlatIndex empty(3, 0, false);
    const std::vector<float> q{1, 2, 3};
    EXPECT_TRUE(empty.query(q, 5).empty());
    auto index = on_axis({3, 1, 2});
    EXPECT_TRUE(index->query(std::vector<float>{0, 0}, 0).empty());
    // A k far above the index size answers normally instead of reserving k.
    for (const std::size_t k : {std::size_t{4}, std::size_t{1} << 62, std::numeric_limits<std::size_t>::max()})
        EXPECT_EQ(ids_of(index->query(std::vector<float>{0, 0}, k)), (std::vector<std::int64_t>{1, 2, 0}));
    const std::int64_t all[] = {0, 1, 2};
    index->remove(all);
    EXPECT_TRUE(index->query(std::vector<float>{0, 0}, 3).empty());
}

TEST(FlatIndex, TiesGoToTheEarlierSlot) {
    // Slots 2 and 5 hold the same vector; with custom ids the larger id comes
    // first because ties follow insertion order, not id order.
    const std::vector<float> xs{9, 8, 4, 7, 6, 4};
    auto plain = on_axis(xs);
    EXPECT_EQ(ids_of(plain->query(std::vector<float>{4, 0}, 2)), (std::vector<std::int64_t>{2, 5}));
    EXPECT_EQ(ids_of(plain->query(std::vector<float>{4, 0}, 1)), (std::vector<std::int64_t>{2}));
    // Equal distances on both sides of the query: -1 and 1 from 0.
    auto sym = on_axis({1, -1, 1});
    EXPECT_EQ(ids_of(sym->query(std::vector<float>{0, 0}, 3)), (std::vector<std::int64_t>{0, 1, 2}));
    auto custom = on_axis(xs, true, {60, 50, 40, 30, 20, 10});
    EXPECT_EQ(ids_of(custom->query(std::vector<float>{4, 0}, 2)), (std::vector<std::int64_t>{40, 10}));
    EXPECT_EQ(ids_of(custom->query(std::vector<float>{4, 0}, 1)), (std::vector<std::int64_t>{40}));
}

TEST(FlatIndex, NanRowsDoNotBreakTheSelection) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto index = on_axis({nan, 3, nan, 1, 2, nan});
    for (std::size_t k = 1; k <= 6; ++k) {
        const auto r = index->query(std::vector<float>{0, 0}, k);
        ASSERT_EQ(r.size(), k);
        std::vector<std::int64_t> finite;
        for (const auto& n : r)
            if (!std::isnan(n.distance)) finite.push_back(n.id);
        const std::vector<std::int64_t> order{3, 4, 1};
        EXPECT_EQ(finite, std::vector<std::int64_t>(order.begin(), order.begin() + std::min<std::size_t>(k, 3)));
    }
}

class FlatThreads : public ::testing::TestWithParam<std::size_t> {
protected:
    void TearDown() override { set_num_threads(0); }
};

// Every metric's batch plans answer exactly as query().
const Metric kMetrics[] = {Metric::L2, Metric::IP, Metric::COSINE};

TEST_P(FlatThreads, QueryBatchEqualsQuery) {
    set_num_threads(GetParam());
    const std::size_t dim = 8, n = 200, nq = 33;
    for (const Metric metric : kMetrics) {
    SCOPED_TRACE(metric_name(metric));
    FlatIndex index(dim, 0, false, metric);
    index.add_batch(random_vectors(n * dim, 3), n, nullptr);
    // Exact duplicates of earlier rows make ties, removals leave holes.
    auto dups = random_vectors(n * dim, 3);
    dups.resize(20 * dim);
    index.add_batch(dups, 20, nullptr);
    const std::int64_t drop[] = {0, 5, 77, 199, 210};
    index.remove(drop);
    const auto queries = random_vectors(nq * dim, 4);
    for (std::size_t k : {1, 7, 500}) {
        for (std::size_t rows : {std::size_t{1}, std::size_t{17}, nq}) {
            const auto batch = index.query_batch(queries, rows, k);
            ASSERT_EQ(batch.size(), rows);
            for (std::size_t i = 0; i < rows; ++i)
                expect_same(batch[i], index.query(std::span<const float>(queries).subspan(i * dim, dim), k));
        }
    }
    EXPECT_TRUE(index.query_batch(queries, nq, 0)[nq - 1].empty());
    }
}

// Batches are prefiltered with BLAS products over tiles of queries and rows
// and only then scored exactly, each query bounding its k-th distance by the
// product's distances plus an error margin (from a sample of rows first), and
// keeping the rows it cannot exclude yet for exact scoring at the end, or
// scoring them early when too many accumulate (ties); the answers must still
// equal query()'s bit for bit, ties and all. Each value case stresses the
// error margin (in both directions) and the bounds differently; the shapes cover the narrowest prefiltered dimension with rows
// spread over several tiles and thread claims (holes at their edges), and
// wide rows. Every metric: the error term differs between them.
TEST_P(FlatThreads, PrefilteredBatchEqualsQuery) {
    set_num_threads(GetParam());
    for (const Metric metric : kMetrics) {
    SCOPED_TRACE(metric_name(metric));
    struct Shape {
        std::size_t dim, n;
    };
    for (const Shape shape : {Shape{FlatIndex::kPrefilterMinDim, 4700}, Shape{FlatIndex::kPrefilterMinDim + 3, 300},
                              Shape{787, 300}}) {
        const std::size_t dim = shape.dim, n = shape.n, nq = 40;
        SCOPED_TRACE("dim=" + std::to_string(dim));
        struct Case {
            const char* name;
            std::function<float(std::size_t row, std::size_t i, std::mt19937&)> value;
        };
        const float inf = std::numeric_limits<float>::infinity();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const std::vector<Case> cases = {
            {"gaussian", [](std::size_t, std::size_t, std::mt19937& g) { return std::normal_distribution<float>()(g); }},
            // Small integers: exact distances tie everywhere, including at the k-th place.
            {"lattice", [](std::size_t, std::size_t, std::mt19937& g) { return float(g() % 3); }},
            {"huge", [](std::size_t, std::size_t, std::mt19937& g) { return 1e15f * std::normal_distribution<float>()(g); }},
            {"tiny", [](std::size_t, std::size_t, std::mt19937& g) { return 1e-30f * std::normal_distribution<float>()(g); }},
            // A common offset far larger than the spread: cancellation in |x|^2 + |y|^2 - 2 x.y.
            {"offset", [](std::size_t, std::size_t, std::mt19937& g) {
                 return 1000.0f + 0.01f * std::normal_distribution<float>()(g);
             }},
            // Norms near the float range: |x|^2 + |y|^2 overflows for most
            // pairs while many distances stay finite, so g is often +inf or NaN
            // and the bound is finite; only exact scores can decide.
            {"near overflow", [dim](std::size_t, std::size_t, std::mt19937& g) {
                 const float scale = std::sqrt(1.7e38f / static_cast<float>(dim));
                 return scale * (1.0f + 0.25f * std::normal_distribution<float>()(g));
             }},
            {"inf row", [inf](std::size_t row, std::size_t i, std::mt19937& g) {
                 return row == 7 && i == 3 ? inf : std::normal_distribution<float>()(g);
             }},
            {"nan row", [nan](std::size_t row, std::size_t i, std::mt19937& g) {
                 return row == 7 && i == 3 ? nan : std::normal_distribution<float>()(g);
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::mt19937 gen(11);
            std::vector<float> rows(n * dim);
            for (std::size_t r = 0; r < n; ++r)
                for (std::size_t i = 0; i < dim; ++i) rows[r * dim + i] = c.value(r, i, gen);
            // Exact duplicates of the first rows, then holes.
            rows.insert(rows.end(), rows.begin(), rows.begin() + 10 * dim);
            FlatIndex index(dim, 0, false, metric);
            index.add_batch(rows, n + 10, nullptr);
            const std::int64_t drop[] = {1, 2, 150, 305, 511, 512, 4095, 4096, 4700};
            index.remove(drop);
            std::vector<float> queries(nq * dim);
            for (std::size_t q = 0; q < nq; ++q)
                for (std::size_t i = 0; i < dim; ++i) queries[q * dim + i] = c.value(n + q, i, gen);
            queries[5 * dim] = std::string(c.name) == "gaussian" ? nan : queries[5 * dim];  // one NaN query
            for (std::size_t q = 0; q < 3; ++q)  // stored rows as queries: distance 0 and its duplicate
                std::copy(rows.begin() + (q + 3) * dim, rows.begin() + (q + 4) * dim, queries.begin() + q * dim);
            for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{50}, n + 5}) {
                const auto batch = index.query_batch(queries, nq, k);
                ASSERT_EQ(batch.size(), nq);
                for (std::size_t q = 0; q < nq; ++q) {
                    SCOPED_TRACE("k=" + std::to_string(k) + " q=" + std::to_string(q));
                    const auto want = index.query(std::span<const float>(queries).subspan(q * dim, dim), k);
                    ASSERT_EQ(batch[q].size(), want.size());
                    for (std::size_t i = 0; i < want.size(); ++i) {
                        EXPECT_EQ(batch[q][i].id, want[i].id);
                        if (!std::isnan(want[i].distance)) EXPECT_EQ(batch[q][i].distance, want[i].distance);
                    }
                }
            }
        }
    }
    }
}

// The prefilter bounds its error with each row's stored norm, so those must
// follow the rows through compaction, later adds and a save and load. Row
// norms spread over four orders of magnitude: a norm paired with the wrong row
// drops true neighbours.
TEST_P(FlatThreads, PrefilteredBatchAfterCompactAddAndLoad) {
    set_num_threads(GetParam());
    const std::size_t dim = 24, n = 600, nq = 20;
    std::mt19937 gen(5);
    const auto make_rows = [&](std::size_t count) {
        std::vector<float> rows(count * dim);
        for (std::size_t r = 0; r < count; ++r) {
            const float scale = std::ldexp(1.0f, static_cast<int>(gen() % 13) - 6);
            for (std::size_t i = 0; i < dim; ++i) rows[r * dim + i] = scale * std::normal_distribution<float>()(gen);
        }
        return rows;
    };
    std::vector<float> queries = make_rows(nq);
    const auto expect_exact = [&](const FlatIndex& index) {
        for (std::size_t k : {std::size_t{1}, std::size_t{7}}) {
            const auto batch = index.query_batch(queries, nq, k);
            for (std::size_t q = 0; q < nq; ++q)
                expect_same(batch[q], index.query(std::span<const float>(queries).subspan(q * dim, dim), k));
        }
    };
    for (const Metric metric : kMetrics)
    for (const bool custom : {false, true}) {
        SCOPED_TRACE(std::string(metric_name(metric)) + (custom ? " custom" : ""));
        FlatIndex index(dim, 0, custom, metric);
        std::vector<std::int64_t> ids(n + 50);
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(1000 + 7 * i);
        index.add_batch(make_rows(n), n, custom ? ids.data() : nullptr);
        std::vector<std::int64_t> drop;
        for (std::size_t i = 0; i < n; i += 3) drop.push_back(custom ? ids[i] : static_cast<std::int64_t>(i));
        index.remove(drop);
        index.compact();
        expect_exact(index);
        index.add_batch(make_rows(50), 50, custom ? ids.data() + n : nullptr);
        expect_exact(index);
        expect_exact(*load_bytes(saved(index)));
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, FlatThreads, ::testing::Values(1, 2, 5));

// ---- file body -----------------------------------------------------------------

TEST(FlatIndex, SavedBytes) {
    auto index = on_axis({1.5f, -2.0f});
    const std::int64_t drop[] = {0};
    index->remove(drop);
    const std::string want = Bytes()
                                 .header(2, 1)
                                 .u64(2)                                      // dim
                                 .u64(2)                                      // slots
                                 .vec(std::vector<float>{1.5f, 0, -2.0f, 0})  // rows, the deleted one kept
                                 .u8(0)                                       // no custom ids
                                 .u64(2)
                                 .u64(0)                                      // no ids stored
                                 .vec(std::vector<std::uint8_t>{1, 0})        // slot 0 deleted
                                 .s;
    EXPECT_EQ(saved(*index), want);
}

TEST(FlatIndex, RoundTrip) {
    const std::size_t dim = 5, n = 40;
    const auto rows = random_vectors(n * dim, 5);
    for (const bool custom : {false, true}) {
        SCOPED_TRACE(custom);
        FlatIndex index(dim, 0, custom);
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::int64_t>(i * 11 % 41));
        index.add_batch(rows, n, custom ? ids.data() : nullptr);
        index.add_batch(std::span<const float>(rows).first(dim), 1, custom ? std::vector<std::int64_t>{500}.data()
                                                                             : nullptr);  // ties with slot 0
        const std::int64_t drop[] = {custom ? ids[3] : 3, custom ? ids[17] : 17};
        index.remove(drop);

        const std::string bytes = saved(index);
        auto loaded = load_bytes(bytes);
        EXPECT_EQ(loaded->dim(), dim);
        EXPECT_EQ(loaded->slots(), n + 1);
        EXPECT_EQ(loaded->size(), n - 1);
        EXPECT_EQ(loaded->custom_ids(), custom);
        EXPECT_FALSE(loaded->wrapped());
        EXPECT_EQ(saved(*loaded), bytes);
        for (std::size_t q = 0; q < n; q += 3) {
            const auto x = std::span<const float>(rows).subspan(q * dim, dim);
            expect_same(loaded->query(x, n + 5), index.query(x, n + 5));
        }
    }
}

TEST(FlatIndex, VersionOneBodyHasNoIdMap) {
    const std::string bytes = Bytes().header(1, 1).u64(1).u64(3).vec(std::vector<float>{4, 1, 9}).s;
    std::istringstream in(bytes, std::ios::binary);
    const auto header = detail::read_header(in);
    ASSERT_EQ(header.version, 1u);
    auto index = FlatIndex::load_body(in, header.version);
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());  // nothing more was read or expected
    EXPECT_EQ(index->size(), 3u);
    EXPECT_FALSE(index->custom_ids());
    EXPECT_EQ(ids_of(index->query(std::vector<float>{0}, 3)), (std::vector<std::int64_t>{1, 0, 2}));
}

TEST(FlatIndex, CorruptBodies) {
    // Bodies after a version-2 header; each breaks one field of a valid
    // 1-d, 2-slot body.
    const auto body = [] { return Bytes().u64(1).u64(2); };
    const std::vector<float> two{1, 2};
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"empty", "", "truncated file"},
        {"short dim", std::string(5, '\0'), "truncated file"},
        {"no slot count", Bytes().u64(1).s, "truncated file"},
        {"no data count", body().s, "truncated file"},
        {"dim 0", Bytes().u64(0).u64(0).vec(std::vector<float>{}).plain_id_map(0).s,
         "corrupt file: invalid FlatIndex shape"},
        {"shape overflow", Bytes().u64(1u << 16).u64(kMax64 / 3).s, "corrupt file: invalid FlatIndex shape"},
        {"short data count", body().vec(std::vector<float>{1}).plain_id_map(2).s,
         "corrupt file: FlatIndex data length mismatch"},
        {"long data count", body().vec(std::vector<float>{1, 2, 3}).plain_id_map(2).s,
         "corrupt file: vector length exceeds expected size"},
        {"data cut short", body().u64(2).pod(1.0f).s, "truncated file"},
        {"huge data count", Bytes().u64(1u << 20).u64(1u << 20).u64(std::uint64_t{1} << 40).s, "truncated file"},
        {"no id map", body().vec(two).s, "truncated file"},
        {"id map slots", body().vec(two).plain_id_map(3).s, "corrupt file: id map slot count mismatch"},
        {"id map flag", body().vec(two).u8(2).u64(2).u64(0).vec(std::vector<std::uint8_t>{0, 0}).s,
         "corrupt file: invalid id map shape"},
        {"custom without ids", body().vec(two).u8(1).u64(2).u64(0).vec(std::vector<std::uint8_t>{0, 0}).s,
         "corrupt file: invalid id map shape"},
        {"flags length", body().vec(two).u8(0).u64(2).u64(0).vec(std::vector<std::uint8_t>{0}).s,
         "corrupt file: invalid deleted flags length"},
        {"flag value", body().vec(two).u8(0).u64(2).u64(0).vec(std::vector<std::uint8_t>{0, 2}).s,
         "corrupt file: invalid deleted flag value"},
        {"duplicate live id",
         body().vec(two).u8(1).u64(2).vec(std::vector<std::int64_t>{7, 7}).vec(std::vector<std::uint8_t>{0, 0}).s,
         "corrupt file: duplicate live id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both a seekable stream and one that cannot tell its length.
        std::istringstream seekable(c.bytes, std::ios::binary);
        expect_error<std::runtime_error>([&] { FlatIndex::load_body(seekable, 2); }, c.message);
        tarn::testing::NoSeekStream pipe(c.bytes);
        expect_error<std::runtime_error>([&] { FlatIndex::load_body(pipe, 2); }, c.message);
    }
}

TEST(FlatIndex, DuplicateIdsOfDeletedSlotsLoad) {
    // Ids of deleted slots may repeat a live id; only live ids must be unique.
    const std::string body = Bytes()
                                 .u64(1)
                                 .u64(2)
                                 .vec(std::vector<float>{1, 2})
                                 .u8(1)
                                 .u64(2)
                                 .vec(std::vector<std::int64_t>{7, 7})
                                 .vec(std::vector<std::uint8_t>{1, 0})
                                 .s;
    std::istringstream in(body, std::ios::binary);
    auto index = FlatIndex::load_body(in, 2);
    EXPECT_EQ(index->size(), 1u);
    const auto r = index->query(std::vector<float>{0}, 5);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, 7);
    EXPECT_EQ(r[0].distance, 4.0f);
}
