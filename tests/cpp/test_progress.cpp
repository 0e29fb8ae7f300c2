// Progress reports of long calls: who sees them, and stopping a call through
// its observer (the work stops, the index is left as it was).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "flat/flat_index.h"
#include "io/index_io.h"
#include "ivf/ivf_index.h"
#include "quant/kmeans.h"
#include "core/parallel.h"
#include "refine/refine_index.h"

namespace tarn {
namespace {

struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
};

// Records every report with the thread it ran on; throws Stop from the first
// report for which stop_when returns true.
class Recorder : public ProgressObserver {
public:
    struct Seen {
        std::string stage;
        std::string unit;
        std::uint64_t done;
        std::uint64_t total;
        std::thread::id thread;
    };

    std::function<bool(const ProgressStep&)> stop_when = [](const ProgressStep&) { return false; };
    std::vector<Seen> seen;

    void step(const ProgressStep& s) override {
        seen.push_back(Seen{std::string(s.stage), std::string(s.unit), s.done, s.total, std::this_thread::get_id()});
        if (stop_when(s)) throw Stop();
    }
    // Recorded as a report of stage kCommit.
    void before_commit() override { step(ProgressStep{kCommit, "", 0, 0}); }

    static constexpr const char* kCommit = "(before commit)";
};

struct ProgressTest : ::testing::Test {
    void TearDown() override { set_num_threads(0); }
};

std::vector<float> random_rows(std::size_t n, std::size_t dim, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n * dim);
    for (auto& x : v) x = d(g);
    return v;
}

TEST_F(ProgressTest, OnlyTheCallingThreadReportsFromZeroToTotal) {
    set_num_threads(4);
    Recorder rec;
    {
        ProgressScope scope(&rec);
        detail::Progress progress("work", "items", 1000);
        detail::parallel_for(1000, [&](std::size_t) { progress.advance(1); });
    }
    ASSERT_FALSE(rec.seen.empty());
    EXPECT_EQ(rec.seen.front().done, 0u);
    EXPECT_EQ(rec.seen.back().done, 1000u);
    for (std::size_t i = 0; i < rec.seen.size(); ++i) {
        EXPECT_EQ(rec.seen[i].thread, std::this_thread::get_id());
        EXPECT_EQ(rec.seen[i].stage, "work");
        EXPECT_EQ(rec.seen[i].unit, "items");
        EXPECT_EQ(rec.seen[i].total, 1000u);
        if (i > 0) EXPECT_GE(rec.seen[i].done, rec.seen[i - 1].done);
    }
}

TEST_F(ProgressTest, ScopeIsPerThreadAndNests) {
    Recorder outer, inner;
    ProgressScope a(&outer);
    std::thread([] {
        // Another thread has no observer: its stages report nowhere.
        detail::Progress p("elsewhere", "items", 1);
        p.advance(1);
    }).join();
    {
        ProgressScope b(&inner);
        detail::Progress p("inner", "items", 1);
    }
    {
        ProgressScope none(nullptr);
        detail::Progress p("hidden", "items", 1);
    }
    detail::Progress p("outer", "items", 1);
    ASSERT_EQ(inner.seen.size(), 1u);
    EXPECT_EQ(inner.seen[0].stage, "inner");
    ASSERT_EQ(outer.seen.size(), 1u);
    EXPECT_EQ(outer.seen[0].stage, "outer");
}

// A worker stuck in a long item stops at its next step boundary once the
// observer has thrown, both when the calling thread's own report throws and
// when it throws while the calling thread only waits for the worker.
TEST_F(ProgressTest, StopReachesWorkersInsideLongItems) {
    for (const bool caller_reports : {true, false}) {
        SCOPED_TRACE(caller_reports ? "stopped by the caller's own step" : "stopped while the caller waits");
        set_num_threads(2);
        Recorder rec;
        // Throw at the first report after the opening one.
        rec.stop_when = [&](const ProgressStep&) { return rec.seen.size() > 1; };
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> worker_in_item{false};
        std::atomic<bool> worker_stopped{false};
        ProgressScope scope(&rec);
        detail::Progress progress("work", "items", 2);
        EXPECT_THROW(detail::parallel_for(2,
                                          [&](std::size_t) {
                                              if (std::this_thread::get_id() == caller) {
                                                  // One item each: the worker holds the other one.
                                                  while (!worker_in_item.load()) std::this_thread::yield();
                                                  if (caller_reports) progress.advance(1);
                                                  return;
                                              }
                                              worker_in_item.store(true);
                                              try {
                                                  for (long i = 0; i < 2000000000L; ++i) progress.check();
                                              } catch (const Stop&) {
                                                  worker_stopped.store(true);
                                                  throw;
                                              }
                                          }),
                     Stop);
        EXPECT_TRUE(worker_stopped.load());
        for (const auto& s : rec.seen) EXPECT_EQ(s.thread, caller);
    }
}

// ---- stopping each long call leaves the index as it was ------------------------

constexpr std::size_t kDim = 16;

struct Built {
    std::unique_ptr<Index> base;  // RefineIndex's base, owned here
    std::unique_ptr<Index> index;
};

Built make_kind(const std::string& kind, const std::vector<float>& train) {
    Built b;
    const std::size_t n = train.size() / kDim;
    if (kind == "flat") {
        b.index = std::make_unique<FlatIndex>(kDim, 0, false);
    } else if (kind == "ivf" || kind == "ivfpq") {
        auto ivf = std::make_unique<IVFIndex>(kDim, 100, 4, false);
        if (kind == "ivfpq") ivf->enable_pq(4, 16);
        ivf->train(train, n, 5, 7u);
        b.index = std::move(ivf);
    } else {
        b.base = std::make_unique<FlatIndex>(kDim, 0, false);
        b.index = std::make_unique<RefineIndex>(*b.base, 3, false);
    }
    return b;
}

void expect_same(const std::vector<std::vector<Neighbor>>& a, const std::vector<std::vector<Neighbor>>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].size(), b[i].size()) << "row " << i;
        for (std::size_t j = 0; j < a[i].size(); ++j) {
            EXPECT_EQ(a[i][j].id, b[i][j].id) << "row " << i;
            EXPECT_EQ(a[i][j].distance, b[i][j].distance) << "row " << i;
        }
    }
}

struct StopCase {
    const char* kind;
    const char* stage;  // the add stage whose last report throws ("query" for batch queries)
};

class StopLeavesIndex : public ProgressTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopLeavesIndex, AddAndBatchQuery) {
    const StopCase c = GetParam();
    set_num_threads(2);
    const std::vector<float> rows = random_rows(600, kDim, 1);
    const std::vector<float> more = random_rows(300, kDim, 2);
    Built b = make_kind(c.kind, rows);
    b.index->add_batch(rows, 600, nullptr);
    const auto before = b.index->query_batch(more, 300, 5);

    Recorder rec;
    rec.stop_when = [&](const ProgressStep& s) {
        return (s.stage == c.stage || s.stage == "query") && s.done == s.total;
    };
    {
        ProgressScope scope(&rec);
        EXPECT_THROW(b.index->add_batch(more, 300, nullptr), Stop);
        EXPECT_THROW(b.index->query_batch(more, 300, 5), Stop);
    }
    EXPECT_EQ(b.index->size(), 600u);
    EXPECT_EQ(b.index->slots(), 600u);
    expect_same(b.index->query_batch(more, 300, 5), before);
    // Watched but not stopped, the add then stores exactly what an index that
    // was never stopped stores.
    Recorder quiet;
    ProgressScope scope(&quiet);
    // (Other rows than the stopped add's, so leftovers of that one show.)
    const std::vector<float> other = random_rows(300, kDim, 3);
    b.index->add_batch(other, 300, nullptr);
    Built fresh = make_kind(c.kind, rows);
    fresh.index->add_batch(rows, 600, nullptr);
    fresh.index->add_batch(other, 300, nullptr);
    expect_same(b.index->query_batch(other, 300, 5), fresh.index->query_batch(other, 300, 5));
}

// Each kind stopped at the end of the stage that completes last before it
// would change: for a flat index after every row was copied.
INSTANTIATE_TEST_SUITE_P(Kinds, StopLeavesIndex,
                         ::testing::Values(StopCase{"flat", "add"}, StopCase{"ivf", "assign"},
                                           StopCase{"ivfpq", "encode"}, StopCase{"refine", "add"}),
                         [](const auto& info) { return std::string(info.param.kind); });

TEST_F(ProgressTest, TrainStopsInsideEachKMeansStage) {
    set_num_threads(2);
    const std::vector<float> rows = random_rows(2000, kDim, 3);
    for (const char* stage : {"k-means", "PQ k-means"}) {
        SCOPED_TRACE(stage);
        IVFIndex ivf(kDim, 100, 4, false);
        ivf.enable_pq(4, 16);
        Recorder rec;
        rec.stop_when = [&](const ProgressStep& s) { return s.stage == stage && s.done >= 2; };
        {
            ProgressScope scope(&rec);
            EXPECT_THROW(ivf.train(rows, 2000, 10, 5u), Stop);
        }
        EXPECT_EQ(rec.seen.back().stage, stage);
        EXPECT_THROW(ivf.add_batch(rows, 2000, nullptr), std::logic_error);  // not trained
        ivf.train(rows, 2000, 10, 5u);
        EXPECT_EQ(ivf.size(), 0u);
    }
}

TEST_F(ProgressTest, KMeansReportsEveryIteration) {
    const std::vector<float> rows = random_rows(500, kDim, 4);
    Recorder rec;
    ProgressScope scope(&rec);
    detail::kmeans(rows.data(), 500, kDim, kDim, 10, 7, 1u);
    std::vector<std::uint64_t> done;
    for (const auto& s : rec.seen) {
        EXPECT_EQ(s.stage, "k-means");
        EXPECT_EQ(s.unit, "iterations");
        EXPECT_EQ(s.total, 7u);
        if (done.empty() || done.back() != s.done) done.push_back(s.done);
    }
    EXPECT_EQ(done, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// ---- a stop at any step of any change, the last one included ------------------
//
// Every call that changes an index reports its steps and then, as its very
// last report, the check before its commit. A stop at any one of those
// reports leaves the index exactly as it was (slots, live ids, answers), and
// the same call made again afterwards gives what it gives on an index that
// was never stopped.

// What a stopped change must leave as it was.
struct Snapshot {
    std::size_t size = 0;
    std::size_t slots = 0;
    std::vector<std::vector<Neighbor>> answers;
    std::string error;  // of the queries (an untrained index)

    static Snapshot of(const Index& index, const std::vector<float>& probe) {
        Snapshot s;
        s.size = index.size();
        s.slots = index.slots();
        try {
            s.answers = index.query_batch(probe, probe.size() / kDim, 7);
        } catch (const std::exception& e) {
            s.error = e.what();
        }
        return s;
    }

    void expect_equal(const Snapshot& other) const {
        EXPECT_EQ(size, other.size);
        EXPECT_EQ(slots, other.slots);
        EXPECT_EQ(error, other.error);
        expect_same(answers, other.answers);
    }
};

struct ChangeCase {
    const char* name;
    std::function<Built()> make;       // the index before the change
    std::function<void(Index&)> change;
};

std::vector<std::int64_t> ids_from(std::int64_t first, std::size_t n) {
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = first + static_cast<std::int64_t>(i) * 3;
    return ids;
}

const std::vector<float>& training_rows() {
    static const std::vector<float> rows = random_rows(600, kDim, 11);
    return rows;
}

std::unique_ptr<IVFIndex> ivf_of(bool pq, bool custom_ids, bool trained) {
    auto ivf = std::make_unique<IVFIndex>(kDim, 100, 6, custom_ids);
    if (pq) ivf->enable_pq(4, 16);
    if (trained) ivf->train(training_rows(), 600, 3, 5u);
    return ivf;
}

// Holding 400 rows (ids 0, 3, 6, ... when custom), every fourth removed
// when `removed`.
Built holding(Built b, bool custom_ids, bool removed) {
    const std::vector<float> rows = random_rows(400, kDim, 12);
    const std::vector<std::int64_t> ids = ids_from(0, 400);
    b.index->add_batch(rows, 400, custom_ids ? ids.data() : nullptr);
    if (removed) {
        std::vector<std::int64_t> gone;
        for (std::size_t i = 0; i < 400; i += 4) gone.push_back(custom_ids ? ids[i] : static_cast<std::int64_t>(i));
        b.index->remove(gone);
    }
    return b;
}

Built plain(std::unique_ptr<Index> index) { return Built{nullptr, std::move(index)}; }

Built refine_of(std::unique_ptr<Index> base, bool custom_ids) {
    Built b;
    b.base = std::move(base);
    b.index = std::make_unique<RefineIndex>(*b.base, 3, custom_ids);
    return b;
}

void add_rows(Index& index, bool custom_ids) {
    const std::vector<float> rows = random_rows(250, kDim, 13);
    const std::vector<std::int64_t> ids = ids_from(10'000, 250);
    index.add_batch(rows, 250, custom_ids ? ids.data() : nullptr);
}

void add_one(Index& index) { index.add(random_rows(1, kDim, 14)); }

void train_it(Index& index) { dynamic_cast<IVFIndex&>(index).train(training_rows(), 600, 4, 6u); }

const std::vector<ChangeCase>& change_cases() {
    using U = std::unique_ptr<Index>;
    static const std::vector<ChangeCase> cases = {
        {"flat_add", [] { return holding(plain(U(new FlatIndex(kDim, 0, false))), false, false); },
         [](Index& i) { add_rows(i, false); }},
        {"flat_add_ids", [] { return holding(plain(U(new FlatIndex(kDim, 0, true))), true, false); },
         [](Index& i) { add_rows(i, true); }},
        {"flat_add_one", [] { return holding(plain(U(new FlatIndex(kDim, 0, false))), false, false); }, add_one},
        {"flat_compact", [] { return holding(plain(U(new FlatIndex(kDim, 0, true))), true, true); },
         [](Index& i) { i.compact(); }},
        {"ivf_add", [] { return holding(plain(ivf_of(false, false, true)), false, false); },
         [](Index& i) { add_rows(i, false); }},
        {"ivf_add_one", [] { return holding(plain(ivf_of(false, false, true)), false, false); }, add_one},
        {"ivfpq_add_ids", [] { return holding(plain(ivf_of(true, true, true)), true, false); },
         [](Index& i) { add_rows(i, true); }},
        {"ivf_compact", [] { return holding(plain(ivf_of(false, false, true)), false, true); },
         [](Index& i) { i.compact(); }},
        {"ivfpq_compact", [] { return holding(plain(ivf_of(true, true, true)), true, true); },
         [](Index& i) { i.compact(); }},
        {"ivf_train", [] { return plain(ivf_of(false, false, false)); }, train_it},
        {"ivfpq_train", [] { return plain(ivf_of(true, false, false)); }, train_it},
        {"refine_flat_add", [] { return holding(refine_of(U(new FlatIndex(kDim, 0, false)), false), false, false); },
         [](Index& i) { add_rows(i, false); }},
        {"refine_flat_add_one",
         [] { return holding(refine_of(U(new FlatIndex(kDim, 0, false)), false), false, false); }, add_one},
        {"refine_ivfpq_add_ids", [] { return holding(refine_of(ivf_of(true, false, true), true), true, false); },
         [](Index& i) { add_rows(i, true); }},
        {"refine_flat_compact", [] { return holding(refine_of(U(new FlatIndex(kDim, 0, false)), true), true, true); },
         [](Index& i) { i.compact(); }},
        {"refine_ivf_compact", [] { return holding(refine_of(ivf_of(false, false, true), false), false, true); },
         [](Index& i) { i.compact(); }},
    };
    return cases;
}

class StopAnyStep : public ProgressTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(StopAnyStep, LeavesTheIndexAsItWas) {
    const ChangeCase& c = change_cases()[GetParam()];
    // One thread: the calling thread then makes the same reports every run.
    set_num_threads(1);
    const std::vector<float> probe = random_rows(40, kDim, 15);

    // The change unstopped: its reports, and what it leaves.
    Recorder all;
    Built done = c.make();
    {
        ProgressScope scope(&all);
        c.change(*done.index);
    }
    const Snapshot changed = Snapshot::of(*done.index, probe);
    ASSERT_FALSE(all.seen.empty());
    EXPECT_EQ(all.seen.back().stage, Recorder::kCommit) << "the last report is the check before the commit";
    std::size_t commits = 0;
    for (const auto& s : all.seen) commits += s.stage == Recorder::kCommit ? 1 : 0;
    EXPECT_EQ(commits, 1u);

    // Stopped at each report in turn (a spread of them when there are many,
    // always with the last two: the end of storing and the check before the
    // commit).
    const std::size_t reports = all.seen.size();
    std::vector<std::size_t> stops;
    for (std::size_t at = 0; at + 2 < reports; at += std::max<std::size_t>(1, reports / 12)) stops.push_back(at);
    for (std::size_t at = reports < 2 ? 0 : reports - 2; at < reports; ++at) stops.push_back(at);
    for (const std::size_t at : stops) {
        SCOPED_TRACE(std::string(c.name) + ": stopped at report " + std::to_string(at) + " (" + all.seen[at].stage +
                     ") of " + std::to_string(reports));
        Built b = c.make();
        const Snapshot before = Snapshot::of(*b.index, probe);
        const std::uint64_t base_slots = b.base ? b.base->slots() : 0;
        Recorder rec;
        rec.stop_when = [&](const ProgressStep&) { return rec.seen.size() == at + 1; };
        {
            ProgressScope scope(&rec);
            EXPECT_THROW(c.change(*b.index), Stop);
        }
        Snapshot::of(*b.index, probe).expect_equal(before);
        if (b.base) EXPECT_EQ(b.base->slots(), base_slots);
        // Made again, unstopped, the change leaves what it always does.
        c.change(*b.index);
        Snapshot::of(*b.index, probe).expect_equal(changed);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, StopAnyStep, ::testing::Range<std::size_t>(0, change_cases().size()),
                         [](const auto& info) { return std::string(change_cases()[info.param].name); });

}  // namespace
}  // namespace tarn
