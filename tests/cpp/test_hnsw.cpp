// HNSWIndex: arguments, recall under every metric, batch == single,
// determinism, concurrent and interrupted adds, removal and compaction,
// filtered search, memory. Files and the RefineIndex over a graph are in
// test_hnsw_files.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "index_test_util.h"
#include "test_hnsw_util.h"

namespace tarn {
namespace {

using hnsw_test::Data;
using hnsw_test::exact;
using hnsw_test::mixture;
using hnsw_test::recall;
using hnsw_test::saved;

struct HnswTest : ::testing::Test {
    void TearDown() override { set_num_threads(0); }
};

std::unique_ptr<HNSWIndex> built(const Data& d, Metric metric = Metric::L2, std::uint64_t seed = 0,
                                 std::size_t m = 16, std::size_t ef_construction = 200) {
    auto index = std::make_unique<HNSWIndex>(d.dim, m, ef_construction, metric, false, seed);
    index->add_batch(d.rows, d.n, nullptr);
    return index;
}

void expect_same_answers(const std::vector<Neighbor>& a, const std::vector<Neighbor>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id) << what << " rank " << i;
        EXPECT_EQ(std::memcmp(&a[i].distance, &b[i].distance, sizeof(float)), 0) << what << " rank " << i;
    }
}

// ids 0 .. n - 1 in a random order, the first `count` of them.
std::vector<std::int64_t> shuffled_ids(std::size_t n, std::uint32_t seed, std::size_t count = SIZE_MAX) {
    std::vector<std::int64_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0);
    std::mt19937 gen(seed);
    std::shuffle(ids.begin(), ids.end(), gen);
    ids.resize(std::min(count, n));
    return ids;
}

TEST_F(HnswTest, RefusesBadArguments) {
    using testing::expect_error;
    struct Case {
        std::size_t dim, m, ef_construction;
        const char* message;
    };
    const Case cases[] = {
        {0, 16, 200, "dim must be >= 1"},        {8, 1, 200, "M must be in [2, 1024]"},
        {8, 1025, 200, "M must be in [2, 1024]"}, {8, 16, 0, "ef_construction must be >= 1"},
    };
    for (const Case& c : cases)
        expect_error<std::invalid_argument>([&] { HNSWIndex(c.dim, c.m, c.ef_construction); }, c.message);
    HNSWIndex index(8, 2, 1);
    expect_error<std::invalid_argument>([&] { index.set_ef_search(0); }, "ef_search must be >= 1");
    EXPECT_EQ(index.ef_search(), HNSWIndex::kDefaultEfSearch);
    index.set_ef_search(1);
    EXPECT_EQ(index.ef_search(), 1u);
    HNSWIndex largest(1, 1024, 1, Metric::IP, true, 99);
    EXPECT_EQ(largest.M(), 1024u);
    EXPECT_EQ(largest.seed(), 99u);
}

// Recall@10 at the default ef_search against brute force, and every
// distance returned is the exact one (bit for bit Flat's), nearest first.
class HnswRecall : public HnswTest, public ::testing::WithParamInterface<Metric> {};

TEST_P(HnswRecall, AtDefaultEfSearch) {
    const Metric metric = GetParam();
    const Data d = mixture(5000, 200, 32, 11);
    const auto index = built(d, metric);
    EXPECT_EQ(index->ef_search(), 64u);
    const auto got = index->query_batch(d.queries, d.nq, 10);
    const auto truth = exact(metric, d, 10);
    const double r = recall(got, truth);
    std::cout << metric_name(metric) << ": recall@10 " << r << "\n";
    EXPECT_GE(r, 0.95) << metric_name(metric);
    std::size_t compared = 0;
    for (std::size_t i = 0; i < d.nq; ++i) {
        ASSERT_EQ(got[i].size(), 10u);
        for (std::size_t j = 1; j < got[i].size(); ++j) EXPECT_LE(got[i][j - 1].distance, got[i][j].distance);
        for (const Neighbor& g : got[i])
            for (const Neighbor& t : truth[i])
                if (g.id == t.id) {
                    EXPECT_EQ(std::memcmp(&g.distance, &t.distance, sizeof(float)), 0) << "id " << g.id;
                    ++compared;
                }
    }
    EXPECT_GT(compared, 0u);
    hnsw_test::expect_valid_graph(*index);
}

INSTANTIATE_TEST_SUITE_P(Metrics, HnswRecall, ::testing::Values(Metric::L2, Metric::IP, Metric::COSINE),
                         [](const ::testing::TestParamInfo<Metric>& info) { return metric_name(info.param); });

// A batch row answers exactly as the same query alone: ids, distances and
// order, with duplicate rows (ties) among the stored vectors, removals, and
// filters of every density, whatever the thread count.
TEST_F(HnswTest, BatchEqualsSingle) {
    Data d = mixture(3000, 60, 16, 12);
    // 300 stored rows twice, and queries that are stored rows.
    d.rows.insert(d.rows.end(), d.rows.begin(), d.rows.begin() + 300 * 16);
    d.n += 300;
    std::copy(d.rows.begin(), d.rows.begin() + 20 * 16, d.queries.begin());
    for (const std::size_t threads : {1, 2}) {
        set_num_threads(threads);
        const auto index = built(d);
        const std::vector<std::int64_t> gone = shuffled_ids(d.n, 3, 200);
        index->remove(gone);
        const auto order = shuffled_ids(d.n, 4);
        const SlotFilter sparse = index->slot_filter(std::span(order).first(30), false);   // 1%
        const SlotFilter dense = index->slot_filter(std::span(order).first(1000), false);  // 30%
        std::vector<const SlotFilter*> filters(d.nq);
        for (std::size_t i = 0; i < d.nq; ++i) filters[i] = i % 3 == 0 ? nullptr : i % 3 == 1 ? &sparse : &dense;
        for (const std::size_t k : {1, 10, 100}) {
            const auto batch = index->query_batch(d.queries, d.nq, k);
            const auto batch_filtered = index->query_batch_filtered(d.queries, d.nq, k, filters.data());
            for (std::size_t i = 0; i < d.nq; ++i) {
                const std::span<const float> q(d.queries.data() + i * d.dim, d.dim);
                const std::string what = "threads " + std::to_string(threads) + " k " + std::to_string(k) +
                                         " query " + std::to_string(i);
                expect_same_answers(batch[i], index->query(q, k), what);
                const auto single = filters[i] != nullptr ? index->query_filtered(q, k, *filters[i])
                                                          : index->query(q, k);
                expect_same_answers(batch_filtered[i], single, what + " filtered");
            }
        }
    }
}

TEST_F(HnswTest, OneThreadBuildsAreByteIdentical) {
    set_num_threads(1);
    const Data d = mixture(2000, 1, 16, 13);
    const std::string first = saved(*built(d, Metric::L2, 7));
    EXPECT_EQ(hnsw_test::difference(saved(*built(d, Metric::L2, 7)), first), "");
    EXPECT_NE(hnsw_test::difference(saved(*built(d, Metric::L2, 8)), first), "");
    // A node's level and links do not depend on how the rows were batched.
    HNSWIndex pieces(d.dim, 16, 200, Metric::L2, false, 7);
    pieces.add(std::span<const float>(d.rows.data(), d.dim));
    pieces.add_batch(std::span<const float>(d.rows).subspan(d.dim, 700 * d.dim), 700, nullptr);
    pieces.add_batch(std::span<const float>(d.rows).subspan(701 * d.dim), d.n - 701, nullptr);
    EXPECT_EQ(hnsw_test::difference(saved(pieces), first), "");
}

// Several workers insert at once: the graph stays valid and as good, also
// when the rows are added to a graph that already holds some.
TEST_F(HnswTest, ConcurrentAddKeepsGraphValidAndRecall) {
    const Data d = mixture(5000, 200, 32, 14);
    const auto truth = exact(Metric::L2, d, 10);
    set_num_threads(1);
    const double single = recall(built(d)->query_batch(d.queries, d.nq, 10), truth);
    for (const std::size_t threads : {2, 4}) {
        set_num_threads(threads);
        HNSWIndex index(d.dim);
        index.add_batch(std::span<const float>(d.rows).first(1000 * d.dim), 1000, nullptr);
        index.add_batch(std::span<const float>(d.rows).subspan(1000 * d.dim), d.n - 1000, nullptr);
        hnsw_test::expect_valid_graph(index);
        set_num_threads(1);
        const double r = recall(index.query_batch(d.queries, d.nq, 10), truth);
        EXPECT_GE(r, single - 0.02) << threads << " threads";
    }
}

// Stops an add at its n-th progress report of the graph stage (or before
// the commit) by throwing.
struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
};
class StopAt : public ProgressObserver {
public:
    explicit StopAt(int step) : step_(step) {}
    void step(const ProgressStep& s) override {
        if (std::string(s.stage) == "graph" && step_ >= 0 && seen_++ == step_) throw Stop();
    }
    void before_commit() override {
        if (step_ < 0) throw Stop();
    }

private:
    int step_;  // -1: before the commit
    int seen_ = 0;
};

// An add that fails leaves the index exactly as it was: the links it added
// to existing nodes, its rows, nodes, ids and any new entry point are gone.
// Over 1,000 rows the add changes many existing blocks; over 2 rows (on
// level 0) its nodes soon rise above the top level and take the entry point.
TEST_F(HnswTest, FailedAddChangesNothing) {
    const Data d = mixture(1600, 1, 16, 15);
    for (const std::size_t existing : {1000, 2}) {
        const std::span<const float> first = std::span<const float>(d.rows).first(existing * d.dim);
        const std::span<const float> rest = std::span<const float>(d.rows).subspan(existing * d.dim, 600 * d.dim);
        set_num_threads(1);
        HNSWIndex reference(d.dim, 16, 200, Metric::L2, false, 3);
        reference.add_batch(std::span<const float>(d.rows).first((existing + 600) * d.dim), existing + 600, nullptr);
        // Only the calling thread reports, once per claim of rows it inserts
        // itself: with two threads it makes about half the reports.
        for (const std::size_t threads : {1, 2}) {
            for (const int step : {0, 1, 3, threads == 1 ? 20 : 2, -1}) {
                SCOPED_TRACE(std::to_string(existing) + " rows before, " + std::to_string(threads) +
                             " threads, stop at step " + std::to_string(step));
                set_num_threads(threads);
                HNSWIndex index(d.dim, 16, 200, Metric::L2, false, 3);
                index.add_batch(first, existing, nullptr);
                const std::string before = saved(index);
                StopAt stop(step);
                {
                    ProgressScope scope(&stop);
                    EXPECT_THROW(index.add_batch(rest, 600, nullptr), Stop);
                }
                EXPECT_EQ(hnsw_test::difference(saved(index), before), "");
                hnsw_test::expect_valid_graph(index);
                // The same add again, on one thread, builds what one add would have.
                set_num_threads(1);
                index.add_batch(rest, 600, nullptr);
                if (threads == 1) EXPECT_EQ(hnsw_test::difference(saved(index), saved(reference)), "");
            }
        }
        if (existing == 2) EXPECT_GE(reference.graph().entry(), existing);  // the add moved the entry point
    }
    const std::span<const float> first = std::span<const float>(d.rows).first(1000 * d.dim);
    const std::span<const float> rest = std::span<const float>(d.rows).subspan(1000 * d.dim);
    // Refused ids: nothing was added at all.
    HNSWIndex custom(d.dim, 8, 50, Metric::L2, true);
    std::vector<std::int64_t> ids(1000);
    std::iota(ids.begin(), ids.end(), 0);
    custom.add_batch(first, 1000, ids.data());
    const std::string before = saved(custom);
    std::vector<std::int64_t> more(600);
    std::iota(more.begin(), more.end(), 1000);
    more[599] = 5;
    EXPECT_THROW(custom.add_batch(rest, 600, more.data()), std::invalid_argument);
    EXPECT_EQ(hnsw_test::difference(saved(custom), before), "");
}

// The add reports its graph stage from 0 to the rows added, in rows.
TEST_F(HnswTest, AddReportsTheGraphStage) {
    struct Recorder : ProgressObserver {
        std::vector<ProgressStep> seen;
        void step(const ProgressStep& s) override { seen.push_back(s); }
    } rec;
    const Data d = mixture(300, 1, 8, 16);
    HNSWIndex index(d.dim);
    {
        ProgressScope scope(&rec);
        index.add_batch(d.rows, d.n, nullptr);
    }
    ASSERT_FALSE(rec.seen.empty());
    EXPECT_EQ(rec.seen.front().done, 0u);
    EXPECT_EQ(rec.seen.back().done, 300u);
    for (const ProgressStep& s : rec.seen) {
        EXPECT_EQ(s.stage, "graph");
        EXPECT_EQ(s.unit, "rows");
        EXPECT_EQ(s.total, 300u);
    }
}

// Removed rows stay in the graph but never come back, also not through
// filters that let their slots through, and not when the entry point is one
// of them. 30% removed of 8,000 rows: the searches walk the graph.
TEST_F(HnswTest, RemovedRowsAreNeverReturned) {
    const Data d = mixture(8000, 100, 16, 17);
    const auto index = built(d);
    std::vector<std::int64_t> gone = shuffled_ids(d.n, 5, 2400);
    if (std::find(gone.begin(), gone.end(), index->graph().entry()) == gone.end())
        gone.push_back(index->graph().entry());
    EXPECT_EQ(index->remove(gone), gone.size());
    const std::set<std::int64_t> removed(gone.begin(), gone.end());
    const SlotFilter naming = index->slot_filter(std::span(gone).first(100), true);  // deny a few: allows the rest
    const auto truth = exact(Metric::L2, d, 10, gone);
    const auto got = index->query_batch(d.queries, d.nq, 50);
    std::vector<const SlotFilter*> filters(d.nq, &naming);
    const auto filtered = index->query_batch_filtered(d.queries, d.nq, 50, filters.data());
    for (std::size_t i = 0; i < d.nq; ++i) {
        ASSERT_EQ(got[i].size(), 50u);
        ASSERT_EQ(filtered[i].size(), 50u);
        for (const Neighbor& g : got[i]) EXPECT_EQ(removed.count(g.id), 0u) << g.id;
        for (const Neighbor& g : filtered[i]) EXPECT_EQ(removed.count(g.id), 0u) << g.id;
    }
    std::vector<std::vector<Neighbor>> top10(d.nq);
    for (std::size_t i = 0; i < d.nq; ++i) top10[i].assign(got[i].begin(), got[i].begin() + 10);
    EXPECT_GE(recall(top10, truth), 0.95);

    // With all but 300 rows removed the searches scan: still none of them.
    std::vector<std::int64_t> most = shuffled_ids(d.n, 5);
    const std::int64_t kept[] = {most.back()};
    most.resize(d.n - 300);
    index->remove(most);
    const std::set<std::int64_t> removed_most(most.begin(), most.end());
    const SlotFilter one_named = index->slot_filter(kept, true);
    filters.assign(d.nq, &one_named);
    for (const auto& rows : {index->query_batch(d.queries, d.nq, 50),
                             index->query_batch_filtered(d.queries, d.nq, 50, filters.data())})
        for (const auto& row : rows) {
            ASSERT_EQ(row.size(), 50u);
            for (const Neighbor& g : row) EXPECT_EQ(removed_most.count(g.id), 0u) << g.id;
        }
}

// Compacting away half the rows keeps every id and its vector, keeps recall,
// frees the memory and shrinks the file; adds continue afterwards. Recall is
// taken at ef_search 16, where it still depends on the repair: dropping the
// links to removed nodes without replacing them loses about 0.1.
TEST_F(HnswTest, CompactAfterRemovingHalf) {
    const Data d = mixture(5000, 200, 32, 18);
    const auto index = built(d);
    index->set_ef_search(16);
    std::vector<std::int64_t> gone = shuffled_ids(d.n, 6, 2500);
    if (std::find(gone.begin(), gone.end(), index->graph().entry()) == gone.end())
        gone.push_back(index->graph().entry());
    index->remove(gone);
    const auto truth = exact(Metric::L2, d, 10, gone);
    const double before = recall(index->query_batch(d.queries, d.nq, 10), truth);
    const std::size_t bytes_before = index->memory_bytes();
    const std::size_t file_before = saved(*index).size();
    const auto caps_before = index->storage_capacities();

    index->compact();
    hnsw_test::expect_valid_graph(*index);
    EXPECT_EQ(index->slots(), index->size());
    const double after = recall(index->query_batch(d.queries, d.nq, 10), truth);
    EXPECT_GE(after, 0.9) << "before compaction " << before;
    EXPECT_GE(after, before - 0.02);
    std::cout << "recall@10 with half removed: " << before << " before compaction, " << after << " after\n";
    EXPECT_LT(index->memory_bytes(), bytes_before * 6 / 10);
    EXPECT_LT(saved(*index).size(), file_before * 6 / 10);
    const auto caps_after = index->storage_capacities();
    for (std::size_t i = 0; i < 5; ++i) EXPECT_LT(caps_after[i], caps_before[i]) << "container " << i;

    // Every live id keeps its vector.
    const std::set<std::int64_t> removed(gone.begin(), gone.end());
    for (std::int64_t id = 0; id < static_cast<std::int64_t>(d.n); ++id) {
        const std::int64_t one[] = {id};
        if (removed.count(id) != 0) {
            EXPECT_FALSE(index->contains(id));
            continue;
        }
        const auto v = index->get(one);
        ASSERT_TRUE(std::equal(v.begin(), v.end(), d.rows.begin() + id * d.dim)) << id;
    }
    // New rows get the next ids and are found.
    index->add_batch(d.queries, d.nq, nullptr);
    hnsw_test::expect_valid_graph(*index);
    const auto self = index->query_batch(d.queries, d.nq, 1);
    std::size_t found = 0;
    for (std::size_t i = 0; i < d.nq; ++i) found += self[i][0].id == static_cast<std::int64_t>(d.n + i);
    EXPECT_GE(found, d.nq * 95 / 100);
}

// Filters of 1% and 30%: k answers whenever k rows are permitted, all of them
// permitted and live, at the recall of an unfiltered search. At ef_search 32
// the 30% filter walks the graph, the sparser ones scan their rows.
TEST_F(HnswTest, FilteredSearch) {
    const Data d = mixture(20000, 100, 16, 19);
    const auto index = built(d, Metric::L2, 0, 16, 100);
    index->set_ef_search(32);
    const std::vector<std::int64_t> gone = shuffled_ids(d.n, 7, 500);
    index->remove(gone);
    const std::set<std::int64_t> removed(gone.begin(), gone.end());
    const auto order = shuffled_ids(d.n, 8);
    for (const std::size_t permitted : {std::size_t{6}, d.n / 100, d.n * 3 / 10}) {
        const std::vector<std::int64_t> allowed(order.begin(), order.begin() + permitted);
        const std::set<std::int64_t> allowed_set(allowed.begin(), allowed.end());
        const SlotFilter filter = index->slot_filter(allowed, false);
        std::vector<const SlotFilter*> filters(d.nq, &filter);
        const auto got = index->query_batch_filtered(d.queries, d.nq, 10, filters.data());
        const auto truth = exact(Metric::L2, d, 10, gone, &allowed);
        for (std::size_t i = 0; i < d.nq; ++i) {
            ASSERT_EQ(got[i].size(), truth[i].size()) << permitted << " permitted";
            ASSERT_EQ(got[i].size(), std::min<std::size_t>(10, filter.permitted()));
            for (const Neighbor& g : got[i]) {
                EXPECT_EQ(allowed_set.count(g.id), 1u);
                EXPECT_EQ(removed.count(g.id), 0u);
            }
        }
        EXPECT_GE(recall(got, truth), 0.9) << permitted << " permitted";
    }
}

// At M = 16 a vector costs at most 4 dim + 8 M + 16 bytes beside the id map.
TEST_F(HnswTest, BytesPerVector) {
    const Data d = mixture(5000, 1, 32, 20);
    const auto index = built(d);
    const double per_vector = static_cast<double>(index->memory_bytes()) / static_cast<double>(d.n);
    std::cout << "bytes per vector at dim 32, M 16: " << per_vector << "\n";
    EXPECT_LE(per_vector, 4.0 * 32 + 8 * 16 + 16);
}

// Single adds grow every container geometrically: few reallocations.
TEST_F(HnswTest, SingleAddsGrowStorageGeometrically) {
    const Data d = mixture(3000, 1, 8, 21);
    HNSWIndex index(d.dim, 4, 20);
    std::vector<std::size_t> last = index.storage_capacities();
    std::vector<std::size_t> changes(last.size(), 0);
    for (std::size_t i = 0; i < d.n; ++i) {
        index.add(std::span<const float>(d.rows.data() + i * d.dim, d.dim));
        const auto now = index.storage_capacities();
        for (std::size_t c = 0; c < now.size(); ++c) changes[c] += now[c] != last[c];
        last = now;
    }
    for (std::size_t c = 0; c < changes.size(); ++c) EXPECT_LE(changes[c], 20u) << "container " << c;
}

}  // namespace
}  // namespace tarn
