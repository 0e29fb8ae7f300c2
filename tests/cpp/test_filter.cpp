// Filtered search: slot filters built from ids, and the answers of every
// index kind restricted by them. Flat answers are checked against a second
// FlatIndex holding only the permitted rows (same ids, same order), IVF
// answers against the unfiltered scan of the same probed lists with the
// held-back entries dropped, and Refine answers for their count and, over
// an exact base, against the restricted index too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "flat/flat_index.h"
#include "index_test_util.h"
#include "ivf/ivf_index.h"
#include "refine/refine_index.h"

using namespace tarn;
using tarn::testing::expect_error;
using tarn::testing::random_vectors;

namespace {

constexpr std::size_t kDim = 32;  // wide enough for the prefiltered batch path
constexpr std::size_t kRows = 640;
constexpr std::size_t kK = 10;

// Rows with exact duplicates (rows 40..59 repeat rows 0..19), so that ties
// between permitted rows are part of the answers.
std::vector<float> rows_with_ties() {
    // Seed 11 fixes the rows, so every test that calls this sees the same 640 rows and the same
    // tie pairs.
    auto rows = random_vectors(kRows * kDim, 11);
    // Copies the floats of rows 0..19 over rows 40..59, so row 40 + i equals row i for each i
    // below 20. The source and destination ranges do not overlap.
    std::copy(rows.begin(), rows.begin() + 20 * kDim, rows.begin() + 40 * kDim);
    return rows;
}

// Ids offset, offset + step, … below end. For example, every(9, 4) gives 4, 13, 22, …, 634, which
// is 71 ids, because 634 + 9 passes 640.
std::vector<std::int64_t> every(std::size_t step, std::size_t offset, std::size_t end = kRows) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = offset; i < end; i += step) ids.push_back(static_cast<std::int64_t>(i));
    return ids;
}

// Distances are compared with memcmp rather than ==. This means equal bit patterns are required,
// so identical NaNs match but +0 and -0 do not. ASSERT_EQ on the sizes only leaves this helper,
// and the caller's loop goes on.
void expect_same(const std::vector<Neighbor>& got, const std::vector<Neighbor>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << what << ", rank " << i;
        EXPECT_EQ(std::memcmp(&got[i].distance, &want[i].distance, sizeof(float)), 0) << what << ", rank " << i;
    }
}

// A FlatIndex with custom ids holding only the live rows of `index` (ids =
// row numbers, sequential ids) that the filter permits, in slot order.
std::unique_ptr<FlatIndex> restricted(const FlatIndex& index, const std::vector<float>& rows,
                                      const SlotFilter& filter) {
    // Custom ids are used so that each kept row keeps its slot number as its id. This matches the
    // original index's ids only when those are sequential or equal to the row numbers, as in every
    // caller here.
    auto out = std::make_unique<FlatIndex>(kDim, 0, true);
    for (std::uint64_t s = 0; s < index.slots(); ++s) {
        if (index.is_deleted(s) || !filter.allows(s)) continue;
        const std::int64_t id = static_cast<std::int64_t>(s);
        // Rows are added one at a time in ascending slot order, so ties between permitted rows
        // resolve in the same relative order as in the original. Reading row s of `rows` assumes
        // slot s still holds it, which holds only while the index is uncompacted and was filled
        // from `rows` in order.
        out->add_batch(std::span<const float>(rows).subspan(s * kDim, kDim), 1, &id);
    }
    return out;
}

// ---- building filters -------------------------------------------------------------

TEST(SlotFilter, BuiltFromIds) {
    // Ids 100 + slot, rows 3 and 7 deleted: 10 slots, 8 live.
    FlatIndex index(kDim, 0, true);
    const auto rows = random_vectors(10 * kDim, 3);
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < 10; ++i) ids.push_back(100 + i);
    // Ids 100..109 go to slots 0..9, so removing 103 and 107 deletes slots 3 and 7.
    index.add_batch(rows, 10, ids.data());
    const std::int64_t gone[] = {103, 107};
    index.remove(gone);

    struct Case {
        const char* name;
        bool deny;
        std::vector<std::int64_t> ids;
        // Only live slots are compared, since a filter may or may not set the bits of deleted
        // slots.
        std::set<std::uint64_t> slots;  // live slots let through
        bool permits_all;
    };
    // In these cases, ids that are repeated, unknown (5 and 999 are below or above the 100..109
    // range), negative or deleted add nothing. permits_all is expected exactly when every live
    // slot gets through, even if the id list also names deleted ones.
    const std::vector<Case> cases = {
        {"allow some", false, {101, 105, 109}, {1, 5, 9}, false},
        {"allow repeats, unknown, negative", false, {101, 101, 5, -1, 999, 102}, {1, 2}, false},
        {"allow deleted only", false, {103, 107}, {}, false},
        {"allow nothing", false, {}, {}, false},
        {"allow every live id", false, {100, 101, 102, 104, 105, 106, 108, 109, 103}, {0, 1, 2, 4, 5, 6, 8, 9}, true},
        {"deny some", true, {100, 109, 109}, {1, 2, 4, 5, 6, 8}, false},
        {"deny nothing", true, {}, {0, 1, 2, 4, 5, 6, 8, 9}, true},
        {"deny unknown and deleted", true, {3, 103, 107, -5}, {0, 1, 2, 4, 5, 6, 8, 9}, true},
        {"deny every live id", true, {100, 101, 102, 104, 105, 106, 108, 109}, {}, false},
    };
    for (const Case& c : cases) {
        const SlotFilter f = index.slot_filter(c.ids, c.deny);
        // slots() counts deleted slots too, while permitted() below must count only the live slots
        // let through. For example, "allow every live id" names nine ids but permits eight slots.
        EXPECT_EQ(f.slots(), 10u) << c.name;
        EXPECT_EQ(f.permitted(), c.slots.size()) << c.name;
        EXPECT_EQ(f.permits_all(), c.permits_all) << c.name;
        std::set<std::uint64_t> live_through;
        // for_each may visit deleted slots; each visited slot must still be allowed, and deleted
        // ones are dropped before the set comparison.
        f.for_each([&](std::uint64_t s) {
            EXPECT_TRUE(f.allows(s)) << c.name;
            if (!index.is_deleted(s)) live_through.insert(s);
        });
        EXPECT_EQ(live_through, c.slots) << c.name;
        // Slot 10 is outside the index, so no filter may allow it, whatever its deny flag.
        EXPECT_FALSE(f.allows(10)) << c.name;  // past the last slot
    }
}

TEST(SlotFilter, WordBoundaries) {
    // Deny-style filters set exactly the slots that exist, whatever the
    // slot count's remainder modulo 64.
    for (const std::uint64_t slots : {0u, 1u, 63u, 64u, 65u, 200u}) {
        const SlotFilter all(slots, true);
        std::uint64_t seen = 0;
        // The all-set filter must visit 0, 1, …, slots - 1 in ascending order and nothing at or
        // past slots. seen both checks the order and counts the visits.
        all.for_each([&](std::uint64_t s) { EXPECT_EQ(s, seen++); });
        EXPECT_EQ(seen, slots);
        const SlotFilter none(slots, false);
        none.for_each([&](std::uint64_t) { ADD_FAILURE() << "no slot is set"; });
    }
}

// The steps run in order on one index: add and add_batch give four rows, so removing id 1 finds a
// row and compact has a hole to close. Both the wrapper's and the base's generation must move
// exactly for the steps that change slots.
TEST(Generation, EveryChangeOfSlotsMovesIt) {
    FlatIndex base(kDim, 0, false);
    RefineIndex refine(base, 2, false);
    const auto rows = random_vectors(4 * kDim, 5);
    const std::int64_t one[] = {1};
    struct Step {
        const char* name;
        std::function<void()> run;
        bool changes;
    };
    const std::vector<Step> steps = {
        {"add", [&] { refine.add(std::span<const float>(rows).first(kDim)); }, true},
        {"add_batch", [&] { refine.add_batch(rows, 3, nullptr); }, true},
        {"query", [&] { (void)refine.query(std::span<const float>(rows).first(kDim), 3); }, false},
        {"slot_filter", [&] { (void)refine.slot_filter(one, false); }, false},
        {"remove", [&] { refine.remove(one); }, true},
        {"compact", [&] { refine.compact(); }, true},
    };
    for (const Step& step : steps) {
        const std::uint64_t wrapper = refine.generation(), wrapped = base.generation();
        step.run();
        EXPECT_EQ(refine.generation() != wrapper, step.changes) << step.name;
        EXPECT_EQ(base.generation() != wrapped, step.changes) << step.name << " (base)";
    }
}

// ---- Flat ------------------------------------------------------------------------

TEST(FlatFiltered, EqualsAnIndexOfOnlyThePermittedRows) {
    // With custom ids the ids equal the row numbers, so restricted(), whose ids are slot numbers,
    // yields the same ids in both runs.
    for (const bool custom : {false, true}) {
        const auto rows = rows_with_ties();
        FlatIndex index(kDim, 0, custom);
        std::vector<std::int64_t> ids(kRows);
        for (std::size_t i = 0; i < kRows; ++i) ids[i] = static_cast<std::int64_t>(i);
        index.add_batch(rows, kRows, custom ? ids.data() : nullptr);
        // Removes 71 rows (4, 13, …, 634). Some filters name them, for example 13 in "allow fewer
        // than k".
        const auto gone = every(9, 4);  // deleted rows, some of them named by filters below
        index.remove(gone);
        const auto queries = random_vectors(20 * kDim, 12);

        struct Case {
            const char* name;
            bool deny;
            std::vector<std::int64_t> ids;
        };
        // every(100, 3) permits 7 ids. every(10, 0) includes 40 and 50, which duplicate rows 0 and
        // 10. {0, 40, 5, 13} leaves three live rows because 13 is deleted, so answers are shorter
        // than k. "deny 90%" denies ids 0..575 and leaves rows 576..639.
        const std::vector<Case> cases = {
            {"allow 1% (gather)", false, every(100, 3)},
            {"allow 10% with ties", false, every(10, 0)},
            {"allow 50% (prefiltered)", false, every(2, 1)},
            {"allow fewer than k", false, {0, 40, 5, 13}},
            {"deny 10%", true, every(10, 2)},
            {"deny 90%", true, every(1, 0, kRows * 9 / 10)},
        };
        for (const Case& c : cases) {
            const std::string what = std::string(c.name) + (custom ? ", custom ids" : "");
            const SlotFilter f = index.slot_filter(c.ids, c.deny);
            const auto small = restricted(index, rows, f);
            const std::size_t n = queries.size() / kDim;
            // n is 20 queries. A batch of 3 takes whichever plan small batches use, and both must
            // equal the restricted index's answers.
            for (const std::size_t batch : {n, std::size_t{3}}) {  // prefiltered-eligible and small batches
                const std::vector<const SlotFilter*> filters(batch, &f);
                const auto got = index.query_batch_filtered(queries, batch, kK, filters.data());
                const auto want = small->query_batch(queries, batch, kK);
                for (std::size_t q = 0; q < batch; ++q)
                    expect_same(got[q], want[q], what + ", batch of " + std::to_string(batch));
            }
            // The single-query path must agree as well, using the same filter and the same
            // restricted reference.
            for (std::size_t q = 0; q < n; ++q) {
                const auto x = std::span<const float>(queries).subspan(q * kDim, kDim);
                expect_same(index.query_filtered(x, kK, f), small->query(x, kK), what + ", single query");
            }
        }
    }
}

TEST(FlatFiltered, OneFilterPerRow) {
    const auto rows = rows_with_ties();
    FlatIndex index(kDim, 0, false);
    index.add_batch(rows, kRows, nullptr);
    const std::size_t n = 16;
    const auto queries = random_vectors(n * kDim, 13);
    // Dense and sparse rows mixed, plus rows without a filter (the BLAS
    // path); then sparse allow-lists only (scored row by row).
    for (const bool dense : {true, false}) {
        std::vector<SlotFilter> filters;
        for (std::size_t q = 0; q < n; ++q)
            filters.push_back(dense ? index.slot_filter(every(q % 4 == 0 ? 50 : 2, q), q % 3 == 0)
                                    : index.slot_filter(every(60 + q, q), false));
        std::vector<const SlotFilter*> per_row;
        // Rows 4, 9 and 14 get no filter in the dense pass and must equal an unfiltered query().
        for (std::size_t q = 0; q < n; ++q) per_row.push_back(dense && q % 5 == 4 ? nullptr : &filters[q]);
        const auto got = index.query_batch_filtered(queries, n, kK, per_row.data());
        for (std::size_t q = 0; q < n; ++q) {
            const auto x = std::span<const float>(queries).subspan(q * kDim, kDim);
            // A fresh restricted index is built per row, since each row carries its own filter.
            const auto want = per_row[q] ? restricted(index, rows, filters[q])->query(x, kK) : index.query(x, kK);
            expect_same(got[q], want, std::string(dense ? "dense" : "sparse") + ", row " + std::to_string(q));
        }
    }
}

TEST(FlatFiltered, RefusesAFilterOfAnotherState) {
    FlatIndex index(kDim, 0, false);
    const auto rows = random_vectors(4 * kDim, 5);
    index.add_batch(rows, 3, nullptr);
    const std::int64_t one[] = {1};
    // The filter is built over three slots. The add below changes the index's state, so using the
    // old filter must be refused.
    const SlotFilter f = index.slot_filter(one, false);
    index.add(std::span<const float>(rows).subspan(3 * kDim, kDim));
    expect_error<std::invalid_argument>([&] { index.query_filtered(std::span<const float>(rows).first(kDim), 2, f); },
                                        "the filter was built for another state of the index");
}

// ---- IVF -------------------------------------------------------------------------

std::unique_ptr<IVFIndex> filled_ivf(bool pq) {
    auto ivf = std::make_unique<IVFIndex>(kDim, 100, 8, false);
    if (pq) ivf->enable_pq(8, 32);
    const auto rows = random_vectors(kRows * kDim, 21);
    ivf->train(rows, kRows, 8, 3u);
    ivf->add_batch(rows, kRows, nullptr);
    // Removes ids 1, 8, 15, …, leaving holes in the inverted lists. With sequential ids each id
    // equals its slot, which the test below relies on when it calls f.allows(nb.id).
    ivf->remove(every(7, 1));
    return ivf;
}

TEST(IvfFiltered, ThePermittedEntriesOfTheProbedLists) {
    for (const bool pq : {false, true}) {
        auto ivf = filled_ivf(pq);
        const std::size_t n = 12;
        const auto queries = random_vectors(n * kDim, 22);
        struct Case {
            const char* name;
            bool deny;
            std::vector<std::int64_t> ids;
        };
        const std::vector<Case> cases = {
            {"allow 10%", false, every(10, 0)},
            {"allow 50%", false, every(2, 1)},
            {"deny 30%", true, every(3, 0)},
        };
        for (const Case& c : cases) {
            const std::string what = std::string(c.name) + (pq ? ", IVF-PQ" : ", IVF-Flat");
            const SlotFilter f = ivf->slot_filter(c.ids, c.deny);
            const std::vector<const SlotFilter*> filters(n, &f);
            const auto batch = ivf->query_batch_filtered(queries, n, kK, filters.data());
            // Everything the probes offer, unfiltered (k = all rows: nothing
            // pruned), then the held-back entries dropped.
            const auto everything = ivf->query_batch(queries, n, kRows);
            for (std::size_t q = 0; q < n; ++q) {
                std::vector<Neighbor> want;
                for (const Neighbor& nb : everything[q])
                    if (f.allows(static_cast<std::uint64_t>(nb.id)) && want.size() < kK) want.push_back(nb);
                const auto x = std::span<const float>(queries).subspan(q * kDim, kDim);
                expect_same(batch[q], want, what + ", batch row " + std::to_string(q));
                expect_same(ivf->query_filtered(x, kK, f), want, what + ", single query " + std::to_string(q));
            }
        }
    }
}

// ---- Refine ------------------------------------------------------------------------

TEST(RefineFiltered, FiltersTheBaseCandidatesBeforeReRanking) {
    // Over IVF-PQ: k results whenever the probed lists hold k permitted rows,
    // all permitted, nearest first by exact distance.
    auto base = std::make_unique<IVFIndex>(kDim, 100, 50, false);
    base->enable_pq(8, 32);
    const auto rows = random_vectors(kRows * kDim, 31);
    base->train(rows, kRows, 8, 3u);
    RefineIndex refine(*base, 2, false);
    refine.add_batch(rows, kRows, nullptr);
    // every(10, 3) permits the 64 ids ending in 3, which is why the loop below checks id % 10 ==
    // 3.
    const auto allowed = every(10, 3);
    const SlotFilter f = refine.slot_filter(allowed, false);
    const std::size_t n = 8;
    const auto queries = random_vectors(n * kDim, 32);
    const std::vector<const SlotFilter*> filters(n, &f);
    const auto batch = refine.query_batch_filtered(queries, n, kK, filters.data());
    for (std::size_t q = 0; q < n; ++q) {
        const auto x = std::span<const float>(queries).subspan(q * kDim, kDim);
        for (const auto& got : {batch[q], refine.query_filtered(x, kK, f)}) {
            // With 64 permitted rows spread over the probed lists, every query must still return a
            // full kK results.
            ASSERT_EQ(got.size(), kK) << "query " << q;
            for (std::size_t i = 0; i < kK; ++i) {
                EXPECT_EQ(got[i].id % 10, 3) << "query " << q;
                // Re-ranking must leave distances non-decreasing.
                if (i > 0) EXPECT_LE(got[i - 1].distance, got[i].distance);
            }
        }
    }

    // Over an exact base: the answer of the restricted flat index.
    FlatIndex flat_base(kDim, 0, false);
    // Over a FlatIndex base, the refined answers must equal bit for bit those of a plain FlatIndex
    // holding only the permitted rows. The reference index supplies those rows via restricted().
    RefineIndex exact(flat_base, 1, false);
    exact.add_batch(rows, kRows, nullptr);
    FlatIndex reference(kDim, 0, false);
    reference.add_batch(rows, kRows, nullptr);
    const SlotFilter g = exact.slot_filter(allowed, false);
    const auto small = restricted(reference, rows, reference.slot_filter(allowed, false));
    const std::vector<const SlotFilter*> gs(n, &g);
    const auto got = exact.query_batch_filtered(queries, n, kK, gs.data());
    // The filtered base candidates alone must already equal the exact restricted answer, since
    // this base scores exactly.
    const auto base_half = exact.query_base_batch(queries, n, kK, gs.data());
    const auto want = small->query_batch(queries, n, kK);
    for (std::size_t q = 0; q < n; ++q) {
        expect_same(got[q], want[q], "exact base, query " + std::to_string(q));
        expect_same(base_half[q], want[q], "base candidates, query " + std::to_string(q));
    }
}

}  // namespace
