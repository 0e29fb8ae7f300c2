// RefineIndex: wrapping rules and the wrapped flag, insertion through the
// wrapper, candidate fetching and exact re-ranking, and its file record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/distance.h"
#include "flat/flat_index.h"
#include "io/index_io.h"
#include "index_test_util.h"
#include "ivf/ivf_index.h"
#include "core/parallel.h"
#include "refine/refine_index.h"
#include "io/serialize.h"

using namespace tarn;
using tarn::testing::Bytes;
using tarn::testing::expect_error;
using tarn::testing::expect_same;
using tarn::testing::ids_of;
using tarn::testing::random_vectors;
using tarn::testing::saved;

namespace {

// The largest size_t, used to test that a huge k or k_factor saturates instead of wrapping around.
constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// A Flat base that records what the wrapper asks of it and can be told to
// refuse the next insertion.
class SpyFlat : public FlatIndex {
public:
    // Builds a Flat base without custom ids, since a RefineIndex refuses a base that uses them.
    explicit SpyFlat(std::size_t dim) : FlatIndex(dim, 0, false) {}
    // Counts single and batch searches apart and records the k the wrapper asked for, then hands
    // over to Flat so results are unchanged. The counters are mutable because search is const.
    std::vector<std::vector<Neighbor>> search(Form form, const float* queries_in, std::size_t n, std::size_t k,
                                              const SlotFilter* const* filters) const override {
        if (form == Form::single) {
            ++queries;
            last_k = k;
        } else {
            ++batches;
            last_batch_k = k;
        }
        return FlatIndex::search(form, queries_in, n, k, filters);
    }
    // Throws before delegating, so the base stores nothing. The rollback test can then check that
    // the wrapper undoes its own state.
    void do_add(std::span<const float> data) override {
        if (refuse_next) throw std::runtime_error("base refused");
        FlatIndex::do_add(data);
    }
    void do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) override {
        if (refuse_next) throw std::runtime_error("base refused");
        FlatIndex::do_add_batch(data, n, ids);
    }
    // Atomic, so searches running on several threads can bump them without a data race.
    mutable std::atomic<int> queries{0}, batches{0};
    mutable std::atomic<std::size_t> last_k{0}, last_batch_k{0};
    // Stays set after a refusal; tests clear it by hand before adding again.
    bool refuse_next = false;
};

// Any index that is neither Flat nor IVF.
class OtherIndex : public Index {
public:
    // Every member is a stub: adds are ignored, searches return n empty rows and nothing is
    // removed. Only its type matters, to the save test.
    void do_add(std::span<const float>) override {}
    std::vector<std::vector<Neighbor>> search(Form, const float*, std::size_t n, std::size_t,
                                              const SlotFilter* const*) const override {
        return std::vector<std::vector<Neighbor>>(n);
    }
    std::size_t do_remove(std::span<const std::int64_t>) override { return 0; }
    void save(std::ostream& out) const override { out << "other"; }
    std::size_t slots() const override { return 0; }
    bool custom_ids() const override { return false; }
    std::size_t size() const override { return 0; }
    std::size_t dim() const override { return 1; }
};

// Points on the x axis of a 2-d space.
std::vector<float> axis(const std::vector<float>& xs) {
    std::vector<float> rows;
    // Each x becomes the row {x, 0}; {4, 1, 3} gives 4,0,1,0,3,0. Distances from the origin are
    // then x squared, as the rerank expectations (1.0 for -1 and 1, 4.0 for 2) show.
    for (float x : xs) rows.insert(rows.end(), {x, 0.0f});
    return rows;
}

std::unique_ptr<IVFIndex> trained_ivf(std::size_t dim, std::size_t pq_subspaces, const std::vector<float>& train,
                                      std::size_t n) {
    auto ivf = std::make_unique<IVFIndex>(dim, 100, 4, false);
    // A pq_subspaces of 0 leaves the index uncompressed. Otherwise PQ is enabled before train() is
    // called.
    if (pq_subspaces != 0) ivf->enable_pq(pq_subspaces, 16);
    ivf->train(train, n, 10, 7u);
    return ivf;
}

// Loads through the generic loader and checks that the result is a RefineIndex. Ownership then
// moves from the Index pointer to a RefineIndex pointer, so exactly one unique_ptr deletes the
// object.
std::unique_ptr<RefineIndex> load_bytes(const std::string& bytes) {
    std::istringstream in(bytes, std::ios::binary);
    auto index = load_index(in);
    auto* refine = dynamic_cast<RefineIndex*>(index.get());
    EXPECT_NE(refine, nullptr);
    index.release();
    return std::unique_ptr<RefineIndex>(refine);
}

}  // namespace

// ---- wrapping ------------------------------------------------------------------

TEST(RefineIndex, ConstructorChecks) {
    FlatIndex used(2, 0, false);
    used.add(std::vector<float>{1, 2});
    const std::int64_t gone[] = {0};
    used.remove(gone);  // a removed entry still counts as content
    FlatIndex custom(2, 0, true);
    FlatIndex fresh(2, 0, false);
    // holder marks fresh as wrapped, so the last case meets a base that already has a wrapper.
    RefineIndex holder(fresh, 1, false);

    struct Case {
        Index* base;
        std::size_t k_factor;
        const char* message;
    };
    // Each base that fails early also fails a later check. This pins the order: emptiness first,
    // then k_factor, then custom ids, then the wrapped flag.
    const Case cases[] = {
        {&used, 0, "base index must be empty"},  // checked before k_factor
        {&custom, 0, "k_factor must be >= 1"},   // checked before custom ids
        {&custom, 1, "base index must not use custom ids"},
        {&fresh, 1, "base index is already wrapped by another RefineIndex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Builds a temporary that must throw. A refused construction must leave the base unmarked,
        // which the checks below confirm.
        expect_error<std::invalid_argument>([&] { RefineIndex(*c.base, c.k_factor, false); }, c.message);
    }
    EXPECT_FALSE(used.wrapped());
    EXPECT_FALSE(custom.wrapped());
    EXPECT_TRUE(fresh.wrapped());  // still held by `holder`
}

TEST(RefineIndex, WrappedFlagFollowsTheWrapper) {
    FlatIndex base(2, 0, false);
    {
        // Scoped, so the wrapper's destructor runs before the next check and clears the flag.
        RefineIndex first(base, 3, false);
        EXPECT_TRUE(base.wrapped());
        // A wrapper built over a reference does not own its base; one produced by loading does
        // (see RoundTrip).
        EXPECT_FALSE(first.owns_base());
        EXPECT_EQ(&first.base(), &base);
    }
    EXPECT_FALSE(base.wrapped());
    RefineIndex second(base, 3, false);  // a base is free again once its wrapper is gone
    EXPECT_TRUE(base.wrapped());
    // A wrapper may itself be wrapped; it is then marked, its own base stays marked.
    RefineIndex outer(second, 2, false);
    // Wrapping second marks it, while base keeps the mark that second set.
    EXPECT_TRUE(second.wrapped());
}

TEST(RefineIndex, WrappedBaseRefusesDirectChangesFromEveryCaller) {
    FlatIndex base(2, 0, false);
    RefineIndex refine(base, 2, false);
    const std::int64_t first[] = {0};
    const char* add_message = "cannot add on the base of a RefineIndex; add through the RefineIndex instead";
    // Both add paths on the base are refused with the same message.
    expect_error<std::invalid_argument>([&] { base.add(axis({1})); }, add_message);
    expect_error<std::invalid_argument>([&] { base.add_batch(axis({1, 2}), 2, nullptr); }, add_message);
    // The same insertion succeeds through the wrapper, which is the only caller allowed to change
    // the base.
    refine.add_batch(axis({1, 2}), 2, nullptr);  // the wrapper changes its base
    expect_error<std::invalid_argument>([&] { base.remove(first); },
                                        "cannot remove on the base of a RefineIndex; remove through the RefineIndex instead");
    // Sizes show that a remove through the wrapper reaches the base: 2 rows before, 1 after.
    EXPECT_EQ(base.size(), 2u);
    EXPECT_EQ(refine.remove(first), 1u);
    EXPECT_EQ(base.size(), 1u);
}

TEST(RefineIndex, KFactor) {
    FlatIndex base(2, 0, false);
    RefineIndex refine(base, 3, false);
    // A refused value leaves the old factor of 3 in place.
    expect_error<std::invalid_argument>([&] { refine.set_k_factor(0); }, "k_factor must be >= 1");
    EXPECT_EQ(refine.k_factor(), 3u);
    // No upper bound is enforced; the product with k is saturated at query time (see
    // CandidatesAskedOfTheBase).
    refine.set_k_factor(kMaxSize);
    EXPECT_EQ(refine.k_factor(), kMaxSize);
}

// ---- insertion and removal -----------------------------------------------------

TEST(RefineIndex, CustomIdsOverASequentialBase) {
    SpyFlat base(2);
    // The wrapper uses custom ids while its base stays sequential.
    RefineIndex refine(base, 2, true);
    const std::int64_t ids[] = {40, 10, 30};
    // User ids 40, 10, 30 land in base slots 0, 1, 2.
    refine.add_batch(axis({4, 1, 3}), 3, ids);
    EXPECT_EQ(refine.dim(), 2u);
    EXPECT_EQ(refine.slots(), 3u);
    EXPECT_EQ(base.slots(), 3u);
    EXPECT_FALSE(base.custom_ids());
    // From the origin the base ranks slot 1 (x=1), slot 2 (x=3), slot 0 (x=4). The wrapper maps
    // these same hits to 10, 30, 40.
    EXPECT_EQ(ids_of(base.FlatIndex::query(std::vector<float>{0, 0}, 3)), (std::vector<std::int64_t>{1, 2, 0}));
    EXPECT_EQ(ids_of(refine.query(std::vector<float>{0, 0}, 3)), (std::vector<std::int64_t>{10, 30, 40}));

    const std::int64_t drop[] = {30, 30, 2, 99};  // 2 is a base slot, not a user id
    // The duplicate 30 counts once, and neither 2 nor 99 is a user id, so exactly one row goes.
    EXPECT_EQ(refine.remove(drop), 1u);
    EXPECT_EQ(refine.size(), 2u);
    EXPECT_EQ(base.size(), 2u);  // slot 2 went from the base too
    // From (3,0), id 40 is at distance 1 and id 10 at distance 4.
    EXPECT_EQ(ids_of(refine.query(std::vector<float>{3, 0}, 3)), (std::vector<std::int64_t>{40, 10}));

    expect_error<std::invalid_argument>([&] { refine.add(axis({5})); },
                                        "ids are required: this index was created with custom ids");
    const std::int64_t dup[] = {40};
    expect_error<std::invalid_argument>([&] { refine.add_batch(axis({5}), 1, dup); },
                                        "id 40 is already in the index");
    // The duplicate id was caught by the wrapper, so the base never grew.
    EXPECT_EQ(base.slots(), 3u);  // refused before the base saw anything
}

TEST(RefineIndex, BaseRefusalRollsBackTheWrapper) {
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch);
        SpyFlat base(2);
        // The loop variable also picks custom ids, so the id path is exercised only in the batch
        // case.
        RefineIndex refine(base, 2, batch);
        const std::int64_t ids[] = {5, 6};
        if (batch)
            refine.add_batch(axis({1, 2}), 2, ids);
        else
            refine.add_batch(axis({1, 2}), 2, nullptr);
        // Snapshot of the full record: k_factor, slot count, base file, copied vectors and id map.
        const std::string before = saved(refine);
        base.refuse_next = true;
        const std::int64_t more[] = {7};
        // The add fails inside the base after the wrapper has begun its own insertion.
        EXPECT_THROW(batch ? refine.add_batch(axis({3}), 1, more) : refine.add(axis({3})), std::runtime_error);
        EXPECT_EQ(refine.slots(), 2u);
        // Byte-for-byte equality proves the wrapper restored every part of its record, not just
        // the slot count.
        EXPECT_EQ(saved(refine), before);
        base.refuse_next = false;
        // The refused id and slot are free again.
        if (batch)
            refine.add_batch(axis({3}), 1, more);
        else
            refine.add(axis({3}));
        // The retried point is the nearest to (3,0). Its id is 7, or slot 2 without custom ids, so
        // the refused slot was reused rather than skipped.
        EXPECT_EQ(ids_of(refine.query(std::vector<float>{3, 0}, 1)),
                  (std::vector<std::int64_t>{batch ? std::int64_t{7} : std::int64_t{2}}));
    }
}

TEST(RefineIndex, UntrainedIvfBase) {
    IVFIndex ivf(4, 100, 1, false);
    RefineIndex refine(ivf, 2, false);
    // With no live rows the wrapper answers empty without asking the untrained base, which would
    // otherwise throw.
    EXPECT_TRUE(refine.query(std::vector<float>{0, 0, 0, 0}, 3).empty());  // never reaches the base
    // The base's own error reaches the caller unchanged, text included.
    expect_error<std::logic_error>([&] { refine.add(std::vector<float>{0, 0, 0, 0}); },
                                   "train() has not be run yet");
    // The failed add leaves no slot behind in the wrapper.
    EXPECT_EQ(refine.slots(), 0u);
}

// ---- search --------------------------------------------------------------------

TEST(RefineIndex, CandidatesAskedOfTheBase) {
    SpyFlat base(2);
    RefineIndex refine(base, 4, false);
    const std::vector<float> q{0, 0};
    // Neither the single nor the batch path consults an empty base; the counters at the end of
    // this block stay at 0.
    EXPECT_TRUE(refine.query(q, 5).empty());
    const auto empty_batch = refine.query_batch(axis({1, 2, 3}), 3, 5);
    ASSERT_EQ(empty_batch.size(), 3u);
    for (const auto& row : empty_batch) EXPECT_TRUE(row.empty());
    EXPECT_EQ(base.queries.load() + base.batches.load(), 0);

    refine.add_batch(axis({5, 4, 3, 2, 1}), 5, nullptr);
    struct Case {
        std::size_t k, k_factor, fetched, returned;
    };
    const Case cases[] = {
        {10, 4, 5, 5},                              // min(live, k * k_factor)
        {1, 3, 3, 1},
        {0, 4, 0, 0},
        {kMaxSize / 2, 3, 5, 5},                    // the product saturates
        {(std::size_t{1} << 63) + 1, 2, 5, 5},      // wrapping would ask for 2
    };
    // Fetched is min(live, k * k_factor) with a saturating product. For example, k=1 and
    // k_factor=3 fetch 3 and return 1. (2^63+1)*2 wraps to 2 modulo 2^64, but saturating gives the
    // maximum, clamped to the 5 live rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        refine.set_k_factor(c.k_factor);
        EXPECT_EQ(refine.query(q, c.k).size(), c.returned);
        // last_k is written only by single searches and last_batch_k only by batch ones, so each
        // path's fetch size is checked on its own.
        EXPECT_EQ(base.last_k.load(), c.fetched);
        const auto batch = refine.query_batch(axis({0, 1}), 2, c.k);
        EXPECT_EQ(base.last_batch_k.load(), c.fetched);
        ASSERT_EQ(batch.size(), 2u);
        EXPECT_EQ(batch[0].size(), c.returned);
    }

    const std::int64_t all[] = {0, 1, 2, 3, 4};
    refine.remove(all);
    // Count taken once every row is removed; the wrapper must answer the queries below without
    // asking the base again.
    const int asked = base.queries.load() + base.batches.load();
    EXPECT_TRUE(refine.query(q, 5).empty());
    const auto removed_batch = refine.query_batch(axis({1, 2}), 2, 5);
    ASSERT_EQ(removed_batch.size(), 2u);
    for (const auto& row : removed_batch) EXPECT_TRUE(row.empty());
    EXPECT_EQ(base.queries.load() + base.batches.load(), asked);
}

TEST(RefineIndex, RerankOrdersByExactDistanceThenSlot) {
    FlatIndex base(2, 0, false);
    // Candidates passed to rerank are base slots, while results carry user ids.
    RefineIndex refine(base, 1, true);
    const std::int64_t ids[] = {90, 80, 70, 60};
    // Slots 0 to 3 hold x = 2, -1, 1, 3, at exact distances 4, 1, 1, 9 from the origin.
    refine.add_batch(axis({2, -1, 1, 3}), 4, ids);
    const std::vector<float> q{0, 0};
    // Candidates in any order with any reported distance: only the exact
    // distances and the slots decide. Slots 1 and 2 tie at distance 1.
    const std::vector<Neighbor> candidates{{3, 0.0f}, {2, 0.0f}, {0, 0.0f}, {1, 99.0f}};
    // Slots 1 and 2 tie at 1 and keep slot order (80 before 70), then slot 0 at 4. The reported
    // 0.0 and 99.0 are ignored.
    expect_same(refine.rerank(q, candidates, 3), {{80, 1.0f}, {70, 1.0f}, {90, 4.0f}});
    expect_same(refine.rerank(q, candidates, 1), {{80, 1.0f}});
    EXPECT_TRUE(refine.rerank(q, candidates, 0).empty());
    // A k above the candidate count returns all 4 without overflowing.
    EXPECT_EQ(refine.rerank(q, candidates, kMaxSize).size(), 4u);
    EXPECT_TRUE(refine.rerank(q, {}, 3).empty());
    // -1 is negative and 4 equals the slot count, so both fall outside the 4 slots.
    for (const std::int64_t bad : {std::int64_t{-1}, std::int64_t{4}}) {
        expect_error<std::invalid_argument>([&] { refine.rerank(q, {{bad, 0.0f}}, 3); },
                                            "rerank: candidate id is not a slot of this index");
    }
}

// Candidates are scored four at a time with a remainder: every group size,
// deleted rows inside a group, and dimensions with and without a vector body
// and a scalar tail must give the distances of one exact call per row.
TEST(RefineIndex, RerankScoresEveryCandidateExactly) {
    for (const std::size_t dim : {std::size_t{3}, std::size_t{13}, std::size_t{64}}) {
        SCOPED_TRACE("dim=" + std::to_string(dim));
        const std::size_t n = 40;
        const auto rows = random_vectors(n * dim, 31);
        FlatIndex base(dim, 0, false);
        RefineIndex refine(base, 1, false);
        refine.add_batch(rows, n, nullptr);
        // Ids equal slots here, so slots 6, 7 and 21 become deleted rows that candidates may still
        // name.
        const std::int64_t drop[] = {6, 7, 21};
        refine.remove(drop);
        const auto q = random_vectors(dim, 32);
        // Counts 1, 4, 7 and 9 give a lone remainder, one full group, a group plus 3, and two
        // groups plus 1. n covers every slot.
        for (const std::size_t count : {std::size_t{1}, std::size_t{4}, std::size_t{7}, std::size_t{9}, n}) {
            std::vector<Neighbor> candidates;
            for (std::size_t i = 0; i < count; ++i)
                candidates.push_back(Neighbor{static_cast<std::int64_t>((i * 17 + 5) % n), 0.0f});
            std::vector<Neighbor> want;
            for (const Neighbor& c : candidates)
                if (c.id != 6 && c.id != 7 && c.id != 21)
                    want.push_back(Neighbor{c.id, l2_distance(q.data(), rows.data() + c.id * dim, dim)});
            // Same tie rule as the wrapper: ascending distance, then ascending slot.
            std::sort(want.begin(), want.end(), [](const Neighbor& a, const Neighbor& b) {
                return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
            });
            for (const std::size_t k : {std::size_t{1}, std::size_t{5}, n}) {
                SCOPED_TRACE("count=" + std::to_string(count) + " k=" + std::to_string(k));
                expect_same(refine.rerank(q, candidates, k),
                            std::vector<Neighbor>(want.begin(), want.begin() + std::min(k, want.size())));
            }
        }
    }
}

TEST(RefineIndex, ExactOverACompressedBase) {
    const std::size_t dim = 8, n = 400;
    const auto rows = random_vectors(n * dim, 11);
    // A PQ-compressed IVF base, whose own distances are estimates.
    auto ivf = trained_ivf(dim, 4, rows, n);
    RefineIndex refine(*ivf, 4, false);
    refine.add_batch(rows, n, nullptr);
    FlatIndex exact(dim, 0, false);
    exact.add_batch(rows, n, nullptr);

    const auto queries = random_vectors(20 * dim, 12);
    for (std::size_t i = 0; i < 20; ++i) {
        const auto q = std::span<const float>(queries).subspan(i * dim, dim);
        const auto got = refine.query(q, 10);
        ASSERT_FALSE(got.empty());
        ASSERT_LE(got.size(), 10u);
        for (std::size_t j = 0; j < got.size(); ++j) {
            // Distances are the exact ones of the stored vectors, not PQ estimates.
            EXPECT_EQ(got[j].distance, l2_distance(q.data(), rows.data() + got[j].id * dim, dim));
            if (j > 0) {
                EXPECT_LE(got[j - 1].distance, got[j].distance);
            }
        }
    }
    // With every vector as a candidate the wrapper is exact.
    ivf->set_nprobe(100);
    refine.set_k_factor(n);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto q = std::span<const float>(queries).subspan(i * dim, dim);
        const auto want = exact.query(q, 10);
        const auto got = refine.query(q, 10);
        // Only ids are compared with the exact Flat index.
        EXPECT_EQ(ids_of(got), ids_of(want));
    }
}

TEST(RefineIndex, TwoHalvesOfABatchQuery) {
    // Candidates from the base, then re-ranking of chosen ids, give what
    // query_batch gives; ids are the wrapper's (custom here), and ids of no
    // live vector (padding, removed, unknown) are skipped.
    const std::size_t dim = 8, n = 400, nq = 6, k = 5;
    const auto rows = random_vectors(n * dim, 21);
    auto ivf = trained_ivf(dim, 4, rows, n);
    RefineIndex refine(*ivf, 3, true);
    std::vector<std::int64_t> ids(n);
    // Ids are 1000 + 3i, so the three dropped ids are slots 0, 1 and 2, and 1009 is slot 3.
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(1000 + 3 * i);
    refine.add_batch(rows, n, ids.data());
    const std::int64_t drop[] = {1000, 1003, 1006};
    refine.remove(drop);
    const auto queries = random_vectors(nq * dim, 22);

    const auto want = refine.query_batch(queries, nq, k);
    // Asks for k * 3 = 15 candidates, matching k * k_factor. The returned ids are the wrapper's,
    // which contains() accepts.
    const auto candidates = refine.query_base_batch(queries, nq, k * 3);
    // Three spare columns per query hold a removed id, an unknown id and one leftover -1 as
    // padding.
    const std::size_t m = k * 3 + 3;
    std::vector<std::int64_t> chosen(nq * m, -1);
    for (std::size_t i = 0; i < nq; ++i) {
        // With 397 live rows the base fills all 15 candidates, sorted by its own distance.
        ASSERT_EQ(candidates[i].size(), k * 3);
        for (std::size_t j = 0; j < k * 3; ++j) {
            EXPECT_TRUE(refine.contains(candidates[i][j].id));
            if (j > 0) EXPECT_LE(candidates[i][j - 1].distance, candidates[i][j].distance);
            chosen[i * m + j] = candidates[i][j].id;
        }
        chosen[i * m + k * 3] = 1003;  // removed
        chosen[i * m + k * 3 + 1] = 5;  // never added
    }
    // chosen is nq rows of stride m. The invalid entries add nothing, so the result must match
    // query_batch exactly.
    const auto got = refine.rerank_ids_batch(queries, nq, chosen.data(), m, k);
    for (std::size_t i = 0; i < nq; ++i) {
        ASSERT_EQ(got[i].size(), want[i].size());
        for (std::size_t j = 0; j < got[i].size(); ++j) {
            EXPECT_EQ(got[i][j].id, want[i][j].id);
            EXPECT_EQ(got[i][j].distance, want[i][j].distance);
        }
    }
    EXPECT_FALSE(refine.contains(1003));
    EXPECT_FALSE(refine.contains(-1));
    EXPECT_TRUE(refine.contains(1009));

    FlatIndex empty_base(dim, 0, false);
    RefineIndex empty(empty_base, 3, false);
    // A base with no rows yields one empty row per query.
    for (const auto& row : empty.query_base_batch(queries, nq, k)) EXPECT_TRUE(row.empty());
}

TEST(RefineIndex, FewerCandidatesThanK) {
    const std::size_t dim = 4, n = 200;
    const auto rows = random_vectors(n * dim, 13);
    auto ivf = trained_ivf(dim, 0, rows, n);
    // Probing one list leaves the base with fewer than k candidates.
    ivf->set_nprobe(1);
    RefineIndex refine(*ivf, 1, false);
    refine.add_batch(rows, n, nullptr);
    const auto q = std::span<const float>(rows).first(dim);
    const auto from_base = ivf->query(q, 50);
    ASSERT_LT(from_base.size(), 50u);  // one probed list of ~2 entries
    // The wrapper returns only what the base supplied and never pads up to k.
    EXPECT_EQ(refine.query(q, 50).size(), from_base.size());
}

class RefineThreads : public ::testing::TestWithParam<std::size_t> {
protected:
    // Resets the thread count after each parameter, so later tests do not inherit it.
    void TearDown() override { set_num_threads(0); }
};

// A batch re-ranks by stored row, each row scored against every query that
// holds it (four at a time, then one by one): the answers are per-query
// rerank's. Cases: few queries per row; many (odd dimension: kernel tails);
// duplicate rows (ties by slot); and a copy with far more slots than the
// batch has candidates, which re-ranks query by query.
TEST_P(RefineThreads, QueryBatchEqualsQuery) {
    set_num_threads(GetParam());
    struct Case {
        const char* name;
        std::size_t dim, n, nq, k, k_factor;
        bool ivf_base;
        bool duplicates;
    };
    for (const Case c : {Case{"few per row", 8, 300, 37, 6, 3, true, false},
                         Case{"many per row", 19, 60, 50, 10, 3, false, false},
                         Case{"duplicate rows", 8, 40, 30, 4, 5, false, true},
                         Case{"sparse batch", 2, 70000, 3, 2, 2, false, false}}) {
        SCOPED_TRACE(c.name);
        auto rows = random_vectors(c.n * c.dim, 14);
        if (c.duplicates)
            for (std::size_t i = 1; i < c.n; i += 2) std::copy_n(&rows[(i - 1) * c.dim], c.dim, &rows[i * c.dim]);
        std::unique_ptr<Index> base;
        if (c.ivf_base)
            base = trained_ivf(c.dim, 2, rows, c.n);
        else
            base = std::make_unique<FlatIndex>(c.dim, 0, false);
        RefineIndex refine(*base, c.k_factor, false);
        refine.add_batch(rows, c.n, nullptr);
        // Sequential ids, so slots 1, 5 and 9 are removed. In the duplicates case their twins 0, 4
        // and 8 stay live.
        const std::int64_t drop[] = {1, 5, 9};
        refine.remove(drop);
        const auto queries = random_vectors(c.nq * c.dim, 15);
        const auto batch = refine.query_batch(queries, c.nq, c.k);
        ASSERT_EQ(batch.size(), c.nq);
        // Each batch row must equal a separate query, including ties and order, whatever the
        // thread count.
        for (std::size_t i = 0; i < c.nq; ++i)
            expect_same(batch[i], refine.query(std::span<const float>(queries).subspan(i * c.dim, c.dim), c.k));
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, RefineThreads, ::testing::Values(1, 2, 5));

// ---- file record ---------------------------------------------------------------

TEST(RefineIndex, SavedBytes) {
    FlatIndex base(2, 0, false);
    // k_factor 5 with custom ids; ids 8 and 3 take slots 0 and 1.
    RefineIndex refine(base, 5, true);
    const std::int64_t ids[] = {8, 3};
    refine.add_batch(axis({1, 2}), 2, ids);
    const std::int64_t drop[] = {8};
    refine.remove(drop);
    // After the header come k_factor, slot count and the whole base file, then the copied vectors.
    // Next is the id map: flag 1 for custom ids, slot count, the ids 8 and 3 (the removed 8 is
    // kept), and deletion flags marking slot 0.
    const std::string want = Bytes()
                                 .header(2, 3)
                                 .u64(5)            // k_factor
                                 .u64(2)            // slots
                                 .raw(saved(base))  // the complete base file
                                 .vec(axis({1, 2}))
                                 .u8(1)
                                 .u64(2)
                                 .vec(std::vector<std::int64_t>{8, 3})
                                 .vec(std::vector<std::uint8_t>{1, 0})
                                 .s;
    EXPECT_EQ(saved(refine), want);
}

TEST(RefineIndex, BaseAndWrapperMustDeleteTheSameRows) {
    // Damaged files whose base and wrapper disagree on deleted rows, by count
    // or only by which rows: refused, since a row live in the wrapper but
    // deleted in the base could never be found, and removing it would save
    // a file that no longer loads.
    FlatIndex base(2, 0, false);
    std::string bytes;
    std::string base_bytes;
    {
        RefineIndex refine(base, 2, false);
        refine.add_batch(axis({1, 2, 3}), 3, nullptr);
        const std::int64_t drop[] = {0};
        refine.remove(drop);
        bytes = saved(refine);
        base_bytes = saved(base);
    }
    // The base record's deletion flags are its last 3 bytes.
    const std::size_t base_at = 9 + 8 + 8;
    const std::size_t flag0 = base_at + base_bytes.size() - 3;
    ASSERT_EQ(bytes.substr(base_at, base_bytes.size()), base_bytes);
    // Confirms the offsets: slot 0 deleted, slots 1 and 2 live.
    ASSERT_EQ(bytes.substr(flag0, 3), std::string("\x01\x00\x00", 3));
    struct Case {
        const char* name;
        const char* base_flags;
    };
    for (const Case& c : {Case{"slot 0 live in the base too", "\x00\x00\x00"},
                          Case{"same count, other slot (base: 1 deleted)", "\x00\x01\x00"},
                          Case{"one more deleted in the base", "\x01\x00\x01"}}) {
        SCOPED_TRACE(c.name);
        std::string damaged = bytes;
        // Only the base's flags change. The wrapper's own flags still mark slot 0 alone.
        damaged.replace(flag0, 3, c.base_flags, 3);
        expect_error<std::runtime_error>([&] { load_bytes(damaged); }, "corrupt file: invalid RefineIndex shape");
    }
    // Untouched, it loads, and the deleted slot 0 never comes back.
    auto loaded = load_bytes(bytes);
    // From (1,0), slot 0 (x=1) is deleted, leaving slot 1 (x=2) then slot 2 (x=3).
    const auto r = loaded->query(std::vector<float>{1, 0}, 3);
    EXPECT_EQ(ids_of(r), (std::vector<std::int64_t>{1, 2}));
}

TEST(RefineIndex, RoundTrip) {
    const std::size_t dim = 8, n = 300;
    const auto rows = random_vectors(n * dim, 16);
    const auto queries = random_vectors(10 * dim, 17);
    std::vector<std::int64_t> ids;
    // Ids are 5i + 1, so 1, 26 and 1496 are slots 0, 5 and 299, all present; hence 3 removed.
    for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::int64_t>(5 * i + 1));
    for (const bool flat_base : {true, false}) {
        SCOPED_TRACE(flat_base);
        std::unique_ptr<Index> base;
        if (flat_base)
            base = std::make_unique<FlatIndex>(dim, 0, false);
        else
            base = trained_ivf(dim, 2, rows, n);
        RefineIndex refine(*base, 3, true);
        refine.add_batch(rows, n, ids.data());
        const std::int64_t drop[] = {1, 26, 1496};
        EXPECT_EQ(refine.remove(drop), 3u);

        const std::string bytes = saved(refine);
        auto loaded = load_bytes(bytes);
        ASSERT_NE(loaded, nullptr);
        // A loaded wrapper owns the base it read and marks it as wrapped.
        EXPECT_TRUE(loaded->owns_base());
        EXPECT_TRUE(loaded->base().wrapped());
        EXPECT_EQ(loaded->k_factor(), 3u);
        EXPECT_EQ(loaded->slots(), n);
        EXPECT_EQ(loaded->size(), n - 3);
        EXPECT_EQ(loaded->base().size(), n - 3);
        EXPECT_TRUE(loaded->custom_ids());
        // Re-saving gives the same bytes, so nothing is lost or reordered in a load.
        EXPECT_EQ(saved(*loaded), bytes);
        for (std::size_t i = 0; i < 10; ++i) {
            const auto q = std::span<const float>(queries).subspan(i * dim, dim);
            expect_same(loaded->query(q, 7), refine.query(q, 7));
        }
    }
}

TEST(RefineIndex, VersionOneRecord) {
    // A version 1 record with k_factor 2 and 3 slots, over a version 1 Flat base of three 1-d
    // points 3, 1, 2. There is no id map.
    const std::string bytes = Bytes()
                                  .header(1, 3)
                                  .u64(2)
                                  .u64(3)
                                  .header(1, 1)
                                  .u64(1)
                                  .u64(3)
                                  .vec(std::vector<float>{3, 1, 2})  // Flat v1: no id map
                                  .vec(std::vector<float>{3, 1, 2})  // the wrapper's copy
                                  .s;
    std::istringstream in(bytes, std::ios::binary);
    auto index = load_index(in);
    // The loader must consume the whole record, with nothing left in the stream.
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
    EXPECT_FALSE(index->custom_ids());
    EXPECT_EQ(index->size(), 3u);
    // From 0 the points rank slot 1 (1), slot 2 (2), slot 0 (3). Without an id map, ids are slots.
    EXPECT_EQ(ids_of(index->query(std::vector<float>{0}, 3)), (std::vector<std::int64_t>{1, 2, 0}));
}

TEST(RefineIndex, SaveRefusesAnUnloadableBase) {
    FlatIndex flat(2, 0, false);
    RefineIndex inner(flat, 2, false);
    RefineIndex outer(inner, 2, false);
    OtherIndex other;
    // The constructor accepts this base (empty, no custom ids); only save refuses it.
    RefineIndex odd(other, 2, false);
    struct Case {
        const RefineIndex* index;
        const char* message;
    };
    const Case cases[] = {
        {&outer, "cannot save a RefineIndex whose base is another RefineIndex: such a file cannot be loaded"},
        {&odd,
         "cannot save a RefineIndex whose base is neither a FlatIndex nor an IVFIndex: such a file cannot be "
         "loaded"},
    };
    for (const auto& c : cases) {
        std::ostringstream out(std::ios::binary);
        expect_error<std::invalid_argument>([&] { c.index->save(out); }, c.message);
        // The refusal comes before any byte is written.
        EXPECT_TRUE(out.str().empty());
    }
}

TEST(RefineIndex, CorruptRecords) {
    // A valid 2-d record over a Flat base with two slots, rebuilt with one
    // field broken per case. Each `part` is a function of the case.
    FlatIndex flat_base(2, 0, false);
    flat_base.add_batch(axis({1, 2}), 2, nullptr);
    const std::string base = saved(flat_base);
    FlatIndex custom_flat(2, 0, true);
    const std::int64_t cids[] = {4, 5};
    custom_flat.add_batch(axis({1, 2}), 2, cids);
    const std::string custom_base = saved(custom_flat);
    // The base record without its 9-byte header, to splice behind a hand-made header.
    const std::string base_body = base.substr(9);
    const auto vectors = axis({1, 2});
    // Builds the wrapper header plus k_factor and slot count, so each case breaks one field after
    // it.
    const auto head = [](std::uint64_t k_factor, std::uint64_t n) { return Bytes().header(2, 3).u64(k_factor).u64(n); };

    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"no k_factor", Bytes().header(2, 3).u32(1).s, "truncated file"},
        {"no slot count", Bytes().header(2, 3).u64(2).s, "truncated file"},
        {"k_factor 0", head(0, 2).raw(base).vec(vectors).plain_id_map(2).s,
         "corrupt file: invalid RefineIndex shape"},
        {"no base", head(2, 2).s, "truncated file"},
        {"base magic", head(2, 2).raw("VORX").raw(base.substr(4)).s, "not a vorn index file"},
        {"base version 7", head(2, 2).header(7, 1).raw(base_body).s, "unsupported format version"},
        {"base kind missing", head(2, 2).raw("VORN").u32(2).s, "truncated file"},
        {"base older", head(2, 2).header(1, 1).raw(base_body).s,
         "corrupt file: RefineIndex base has a different format version"},
        {"ivf base older", head(2, 2).header(1, 2).s,
         "corrupt file: RefineIndex base has a different format version"},
        {"refine base", head(2, 2).header(2, 3).raw(std::string(100, '\0')).s,
         "corrupt file: RefineIndex base must be Flat or IVF"},
        {"older refine base", head(2, 2).header(1, 3).s,
         "corrupt file: RefineIndex base has a different format version"},
        {"base kind 0", head(2, 2).header(2, 0).s, "unknown index kind"},
        {"base kind 9 older", head(2, 2).header(1, 9).s, "unknown index kind"},
        {"base body", head(2, 2).header(2, 1).u64(0).u64(0).s, "corrupt file: invalid FlatIndex shape"},
        {"base custom ids", head(2, 2).raw(custom_base).vec(vectors).plain_id_map(2).s,
         "corrupt file: RefineIndex base must not use custom ids"},
        {"slot count", head(2, 3).raw(base).vec(vectors).plain_id_map(3).s,
         "corrupt file: invalid RefineIndex shape"},
        {"too many vectors", head(2, 2).raw(base).vec(axis({1, 2, 3})).plain_id_map(2).s,
         "corrupt file: vector length exceeds expected size"},
        {"too few vectors", head(2, 2).raw(base).vec(axis({1})).plain_id_map(2).s,
         "corrupt file: unexpected number of vectors"},
        {"vectors cut", head(2, 2).raw(base).u64(4).pod(1.0f).s, "truncated file"},
        {"no id map", head(2, 2).raw(base).vec(vectors).s, "truncated file"},
        {"id map slots", head(2, 2).raw(base).vec(vectors).plain_id_map(1).s,
         "corrupt file: id map slot count mismatch"},
        {"id map flag", head(2, 2).raw(base).vec(vectors).u8(3).u64(2).u64(0).vec(std::vector<std::uint8_t>{0, 0}).s,
         "corrupt file: invalid id map shape"},
        {"deleted flag", head(2, 2).raw(base).vec(vectors).u8(0).u64(2).u64(0).vec(std::vector<std::uint8_t>{2, 0}).s,
         "corrupt file: invalid deleted flag value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loader proper, on a seekable stream and on one without a length.
        std::istringstream seekable(c.bytes.substr(9), std::ios::binary);
        expect_error<std::runtime_error>([&] { RefineIndex::load_body(seekable, 2); }, c.message);
        // The same cases on a stream that cannot report its length must fail with the same
        // message. The min guards records shorter than the header.
        tarn::testing::NoSeekStream pipe(c.bytes.substr(std::min<std::size_t>(9, c.bytes.size())));
        expect_error<std::runtime_error>([&] { RefineIndex::load_body(pipe, 2); }, c.message);
    }
    // The unbroken record loads, so every case above failed for its own field.
    std::istringstream good(head(2, 2).raw(base).vec(vectors).plain_id_map(2).s, std::ios::binary);
    // This good record is the one the cases were built from.
    EXPECT_EQ(load_index(good)->size(), 2u);
}

TEST(RefineIndex, SpecialsThroughTheWrapper) {
    // A stored NaN row must not disturb the ordering of the finite ones.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    FlatIndex base(2, 0, false);
    RefineIndex refine(base, 1, false);
    // Slot 0 holds NaN, slot 1 is x=2, slot 2 is x=1.
    refine.add_batch(axis({nan, 2, 1}), 3, nullptr);
    const auto r = refine.rerank(std::vector<float>{0, 0}, {{0, 0}, {1, 0}, {2, 0}}, 3);
    // The finite rows come first by distance, 1 then 4, and the NaN row ranks last.
    EXPECT_EQ(ids_of(r), (std::vector<std::int64_t>{2, 1, 0}));
}
