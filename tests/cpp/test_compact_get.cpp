// Stored vectors back (get) and compaction, over every index kind. Compaction
// is checked against a twin index that receives the same adds and removals
// but is never compacted: the two must answer alike to the bit, before and
// after further changes and a save/load round trip.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/distance.h"
#include "flat/flat_index.h"
#include "io/index_io.h"
#include "index_test_util.h"
#include "ivf/ivf_index.h"
#include "refine/refine_index.h"
#include "io/serialize.h"

using namespace tarn;
using tarn::testing::Bytes;
using tarn::testing::expect_error;
using tarn::testing::random_vectors;
using tarn::testing::saved;

namespace {

constexpr std::size_t kDim = 8;
constexpr std::size_t kK = 10;

// An index and, for a wrapper, the base it borrows (destroyed after it).
struct Built {
    // Declared before `index` so that, members being destroyed in reverse order, the base outlives
    // the wrapper that holds a reference to it. It stays null when the index wraps nothing.
    std::unique_ptr<Index> base;
    std::unique_ptr<Index> index;
};

// Training data and arguments are fixed, so two calls give identically trained indexes. The twin
// comparison relies on this, because the twin and the compacted index must start from the same
// trained state.
std::unique_ptr<IVFIndex> trained_ivf(bool pq) {
    auto ivf = std::make_unique<IVFIndex>(kDim, 100, 12, false);
    if (pq) ivf->enable_pq(4, 16);
    const auto train = random_vectors(400 * kDim, 1);
    ivf->train(train, 400, 6, 7u);
    return ivf;
}

// `make` builds a fresh, independent index on each call, so a test can build a twin and a subject
// separately. `custom_ids` records whether the kind takes caller ids.
struct Kind {
    const char* name;
    bool custom_ids;
    std::function<Built()> make;
};

// The static list is built once, on the first call. Its six entries are the ones selected by the
// Range(0, 6) at the instantiation below, so adding a kind means widening that range too.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"flat", false, [] { return Built{nullptr, std::make_unique<FlatIndex>(kDim, 0, false)}; }},
        {"flat_custom", true, [] { return Built{nullptr, std::make_unique<FlatIndex>(kDim, 0, true)}; }},
        {"ivf_flat", false, [] { return Built{nullptr, trained_ivf(false)}; }},
        {"ivf_pq", false, [] { return Built{nullptr, trained_ivf(true)}; }},
        {"refine_flat_custom", true,
         [] {
             // The base is built without custom ids and the wrapper takes them. The loader test
             // further down requires a wrapper's base to number by slot.
             Built b{std::make_unique<FlatIndex>(kDim, 0, false), nullptr};
             // The wrapper borrows the object the unique_ptr owns, not the pointer itself. Moving
             // `b` out of the lambda therefore leaves that reference valid.
             b.index = std::make_unique<RefineIndex>(*b.base, 3, true);
             return b;
         }},
        {"refine_ivf_pq", false,
         [] {
             Built b{trained_ivf(true), nullptr};
             b.index = std::make_unique<RefineIndex>(*b.base, 4, false);
             return b;
         }},
    };
    return all;
}

// Rows with exact duplicates (rows 10..19 repeat rows 0..9), so that ties
// between live rows are part of every answer.
std::vector<float> rows_with_ties(std::size_t n, std::uint32_t seed) {
    auto rows = random_vectors(n * kDim, seed);
    // Overwrites rows 10..19 with copies of rows 0..9, so n must be at least 20. For the 20 query
    // rows this also makes queries 10..19 repeat queries 0..9.
    std::copy(rows.begin(), rows.begin() + 10 * kDim, rows.begin() + 10 * kDim);
    return rows;
}

// Adds n rows; custom ids continue a scrambled sequence from `first`.
void add_rows(Index& index, const std::vector<float>& rows, std::size_t first) {
    // Assumes rows.size() is a multiple of kDim; any extra floats are ignored.
    const std::size_t n = rows.size() / kDim;
    std::vector<std::int64_t> ids;
    // Ids are computed for every kind but passed only when the index takes custom ids. 7919 is
    // prime and does not divide 100003, so the mapping gives distinct ids for fewer than 100003
    // rows. Worked example: row 13 gets 13 * 7919 = 102947, minus 100003, giving 2944.
    for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::int64_t>((first + i) * 7919 % 100003));
    index.add_batch(rows, n, index.custom_ids() ? ids.data() : nullptr);
}

// The id the i-th added row got.
std::int64_t id_of_row(const Index& index, std::size_t i) {
    // Must match add_rows. For self-numbered kinds it assumes row i got id i, which holds only
    // because numbering keeps counting rows ever added, even after compaction.
    return index.custom_ids() ? static_cast<std::int64_t>(i * 7919 % 100003) : static_cast<std::int64_t>(i);
}

std::vector<std::int64_t> ids_of_rows(const Index& index, std::initializer_list<std::size_t> rows) {
    std::vector<std::int64_t> out;
    for (const std::size_t r : rows) out.push_back(id_of_row(index, r));
    return out;
}

// Checks both a's batch answer and a's single-query answer against b's batch answer. Distances are
// compared with memcmp, so they must match bit for bit; a plain == would still pass on 0.0 versus
// -0.0.
void expect_same_answers(const Index& a, const Index& b, const std::vector<float>& queries, const std::string& when) {
    const std::size_t n = queries.size() / kDim;
    const auto batch_a = a.query_batch(queries, n, kK);
    const auto batch_b = b.query_batch(queries, n, kK);
    for (std::size_t q = 0; q < n; ++q) {
        const auto single_a = a.query(std::span<const float>(queries).subspan(q * kDim, kDim), kK);
        // Iterating over pointers to the two answers lets the same checks run on batch and single
        // results.
        for (const auto* pair : {&batch_a[q], &single_a}) {
            const std::vector<Neighbor>& got = *pair;
            // ASSERT only returns from this helper, so the calling test goes on to its next check.
            ASSERT_EQ(got.size(), batch_b[q].size()) << when << ", query " << q;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].id, batch_b[q][i].id) << when << ", query " << q << ", rank " << i;
                EXPECT_EQ(std::memcmp(&got[i].distance, &batch_b[q][i].distance, sizeof(float)), 0)
                    << when << ", query " << q << ", rank " << i;
            }
        }
    }
}

// Goes through the full byte form, so the loaded index shares no state with `index`.
std::unique_ptr<Index> reloaded(const Index& index) {
    std::istringstream in(saved(index), std::ios::binary);
    return load_index(in);
}

class EveryKind : public ::testing::TestWithParam<std::size_t> {
protected:
    const Kind& kind() const { return kinds()[GetParam()]; }
};

// `twin` receives the same adds and removals as `index` but is never compacted, and serves as the
// reference for every answer.
TEST_P(EveryKind, CompactionChangesNoAnswerAndNoId) {
    Built twin = kind().make();
    Built built = kind().make();
    Index& index = *built.index;
    const auto rows = rows_with_ties(300, 2);
    const auto queries = rows_with_ties(20, 3);
    for (Index* i : {twin.index.get(), &index}) {
        add_rows(*i, rows, 0);
        // The first row, one of each tied pair, a stretch, and the last rows.
        i->remove(ids_of_rows(*i, {0, 3, 13, 40, 41, 42, 43, 44, 150, 295, 296, 297, 298, 299}));
    }
    // Survivors chosen to sit next to removed rows. Row 10 duplicates removed row 0, 45 follows
    // the removed stretch 40..44, 149 and 151 surround removed 150, and 294 precedes the removed
    // tail.
    const auto live = ids_of_rows(index, {1, 2, 10, 23, 45, 149, 151, 294});
    // Captured before compaction, so a compacted index must still return the same stored rows for
    // the same ids.
    const auto live_rows = index.get(live);
    const std::size_t bytes_before = saved(index).size();

    index.compact();
    // 14 rows were removed from 300, leaving 286. Slots equal to size means no dead slot remains.
    EXPECT_EQ(index.size(), 286u);
    EXPECT_EQ(index.slots(), 286u);
    expect_same_answers(index, *twin.index, queries, "after compact");
    EXPECT_EQ(index.get(live), live_rows);
    EXPECT_LT(saved(index).size(), bytes_before);
    // Row 299 was removed before compaction, so its id must stay unknown afterwards. A second
    // removal of it reports 0 rows removed.
    const std::int64_t gone[] = {id_of_row(index, 299)};
    expect_error<std::invalid_argument>([&] { index.get(gone); },
                                        "id " + std::to_string(gone[0]) + " is not in the index");
    EXPECT_EQ(index.remove(gone), 0u);

    // Later changes land on the same ids in both; numbering continues.
    const auto more = random_vectors(30 * kDim, 4);
    for (Index* i : {twin.index.get(), &index}) {
        add_rows(*i, more, 300);
        // Rows 1 and 2 survived compaction and rows 305 and 329 are fresh. All four are live in
        // both indexes, so each removal reports 4.
        EXPECT_EQ(i->remove(ids_of_rows(*i, {1, 2, 305, 329})), 4u);
    }
    expect_same_answers(index, *twin.index, queries, "after more changes");
    const auto newest = ids_of_rows(index, {300, 328});
    EXPECT_EQ(index.get(newest), twin.index->get(newest));

    auto loaded = reloaded(index);
    expect_same_answers(*loaded, *twin.index, queries, "after save and load");
    EXPECT_EQ(loaded->get(newest), twin.index->get(newest));
    // Compacts again on the loaded copy, which now holds four more removed rows. The twin is still
    // never compacted, and both then receive identical adds.
    loaded->compact();
    add_rows(*loaded, random_vectors(3 * kDim, 5), 330);
    add_rows(*twin.index, random_vectors(3 * kDim, 5), 330);
    expect_same_answers(*loaded, *twin.index, queries, "after load, compact and add");
}

// An empty index must compact to a byte-identical file. After every row is removed and the index
// compacted, queries, batch queries and an empty get all return empty results.
TEST_P(EveryKind, CompactsEmptyAndFullyDeletedIndexes) {
    Built built = kind().make();
    Index& index = *built.index;
    const std::string empty_file = saved(index);
    index.compact();
    EXPECT_EQ(saved(index), empty_file);

    add_rows(index, random_vectors(20 * kDim, 6), 0);
    std::vector<std::int64_t> all;
    for (std::size_t i = 0; i < 20; ++i) all.push_back(id_of_row(index, i));
    index.remove(all);
    index.compact();
    EXPECT_EQ(index.slots(), 0u);
    const auto q = random_vectors(kDim, 7);
    EXPECT_TRUE(index.query(q, kK).empty());
    const auto batch = index.query_batch(q, 1, kK);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_TRUE(batch[0].empty());
    EXPECT_TRUE(index.get({}).empty());

    // Numbering goes on from 20, also in a reloaded copy.
    auto loaded = reloaded(index);
    for (Index* i : {&index, loaded.get()}) {
        // These rows are numbered 20 and 21, because numbering counts the 20 rows ever added, not
        // the zero rows that remain.
        add_rows(*i, random_vectors(2 * kDim, 8), 20);
        // The query is drawn with the same seed as the two rows just added, and the test expects
        // row 20 as the nearest.
        const auto found = i->query(random_vectors(kDim, 8), kK);
        ASSERT_FALSE(found.empty());  // IVF probes only some lists
        EXPECT_EQ(found[0].id, id_of_row(*i, 20));
        EXPECT_EQ(i->get(ids_of_rows(*i, {21})).size(), kDim);
    }
}

TEST_P(EveryKind, GetGivesRowsInTheOrderAsked) {
    Built built = kind().make();
    Index& index = *built.index;
    const auto rows = random_vectors(50 * kDim, 9);
    add_rows(index, rows, 0);
    index.remove(ids_of_rows(index, {7}));
    // Asks for 12 twice and out of order; row 7 was removed, so no asked row is dead.
    const std::vector<std::size_t> order = {12, 3, 12, 49, 0};
    std::vector<std::int64_t> ids;
    for (const std::size_t r : order) ids.push_back(id_of_row(index, r));
    const std::vector<float> got = index.get(ids);
    ASSERT_EQ(got.size(), ids.size() * kDim);
    auto row_of = [](const std::vector<float>& v, std::size_t i) {
        return std::vector<float>(v.begin() + i * kDim, v.begin() + (i + 1) * kDim);
    };
    EXPECT_EQ(row_of(got, 0), row_of(got, 2));  // a repeated id, the same row
    // IVF-PQ's reconstruction is checked on its own below.
    if (std::string(kind().name) != "ivf_pq")
        for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(row_of(got, i), row_of(rows, order[i])) << i;
    EXPECT_TRUE(index.get({}).empty());
    // Three kinds of bad id: a removed one, a negative one, and one above every id this test can
    // produce (all are below 100003). The valid id placed before each one shows that the error
    // names the bad id itself.
    for (const std::int64_t bad : {id_of_row(index, 7), std::int64_t{-1}, std::int64_t{987654321}}) {
        const std::int64_t one[] = {ids[0], bad};
        expect_error<std::invalid_argument>([&] { index.get(one); },
                                            "id " + std::to_string(bad) + " is not in the index");
    }
}

// The name generator turns each parameter into its kind's name, so test names read like
// EveryKind/CompactionChangesNoAnswerAndNoId/flat.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryKind, ::testing::Range<std::size_t>(0, 6),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(kinds()[info.param].name);
                         });

// IVF-PQ gives back what its codes stand for: the asymmetric distance of a
// query to an entry is the squared distance to that reconstruction.
TEST(IvfPqGet, ReconstructionMatchesAsymmetricDistances) {
    auto ivf = trained_ivf(true);
    ivf->set_precomputed_tables(false);
    ivf->add_batch(random_vectors(200 * kDim, 10), 200, nullptr);
    const auto q = random_vectors(kDim, 11);
    // The check below covers every one of the 20 neighbours, so the test requires all 20 to be
    // found.
    const auto found = ivf->query(q, 20);
    ASSERT_EQ(found.size(), 20u);
    for (const Neighbor& n : found) {
        const std::int64_t id[] = {n.id};
        const auto v = ivf->get(id);
        // The tolerance is relative: for a distance of 3 it allows 1e-4 * 4 = 4e-4.
        EXPECT_NEAR(l2_distance_scalar(q.data(), v.data(), kDim), n.distance, 1e-4f * (1.0f + n.distance));
    }
}

// Reads the 32-bit field at offset `at` in host byte order. memcpy avoids an unaligned read.
std::uint32_t version_of(const std::string& file, std::size_t at = 4) {
    std::uint32_t v;
    std::memcpy(&v, file.data() + at, 4);
    return v;
}

// Version 3 is written only by an index whose ids no longer equal its slots.
TEST(CompactedFiles, VersionThreeOnlyWhenIdsNeedIt) {
    const auto rows = random_vectors(10 * kDim, 12);
    const std::int64_t first[] = {0};
    const std::int64_t last[] = {9};
    struct Case {
        const char* name;
        bool custom;
        const std::int64_t* removed;  // null: nothing removed
        std::uint32_t version;
    };
    for (const Case& c : {Case{"no removals", false, nullptr, 2}, Case{"custom ids", true, first, 2},
                          Case{"first row removed", false, first, 3}, Case{"last row removed", false, last, 3}}) {
        SCOPED_TRACE(c.name);
        FlatIndex index(kDim, 0, c.custom);
        std::vector<std::int64_t> ids(10);
        for (std::size_t i = 0; i < 10; ++i) ids[i] = static_cast<std::int64_t>(i);
        index.add_batch(rows, 10, c.custom ? ids.data() : nullptr);
        if (c.removed != nullptr) index.remove(std::span<const std::int64_t>(c.removed, 1));
        const std::string before = saved(index);
        // Before any compaction every case writes version 2, whatever was removed.
        EXPECT_EQ(version_of(before), 2u);
        index.compact();
        const std::string after = saved(index);
        EXPECT_EQ(version_of(after), c.version);
        // With nothing removed, compaction must leave the file byte-identical.
        if (c.removed == nullptr) EXPECT_EQ(after, before);
    }

    // A wrapper's base file carries the wrapper's version.
    FlatIndex base(kDim, 0, false);
    RefineIndex refine(base, 2, false);
    refine.add_batch(rows, 10, nullptr);
    refine.remove(first);
    refine.compact();
    const std::string file = saved(refine);
    EXPECT_EQ(version_of(file), 3u);
    EXPECT_EQ(version_of(file, 9 + 16 + 4), 3u);  // after kind, k_factor and slot count
}

// A one-dimensional Flat file of `slots` rows whose id-map record holds the
// given (slot, id) run pairs and next id.
std::string flat_v3(std::uint64_t slots, const std::vector<std::int64_t>& runs, std::int64_t next,
                    std::uint8_t flag = 2, std::uint32_t version = 3) {
    Bytes b;
    // Each slot holds the value 1.0, so a later 2.0 is nearest to a newly added row.
    b.header(version, 1).u64(1).u64(slots).vec(std::vector<float>(slots, 1.0f));
    // The runs are (slot, id) pairs, each starting a stretch of consecutive ids. The flag, the
    // slot count and a zero byte per slot come before and after them.
    b.u8(flag).u64(slots).vec(runs).vec(std::vector<std::uint8_t>(slots, 0));
    return b.pod(next).s;
}

TEST(CompactedFiles, LoaderChecksMappedIds) {
    constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;       // null: loads
        std::int64_t next = -1;  // the id the next add gets
    };
    const char* const bad_runs = "corrupt file: invalid mapped ids";
    // Run example: {0, 1, 1, 4} over 3 slots maps slot 0 to id 1 and starts a new run at slot 1,
    // giving ids 4 and 5. A next id of 9 then lies above all of them, while 5 collides. "ids past
    // the top" would reach kTop over two slots.
    const Case cases[] = {
        {"ids 1, 4, 5", flat_v3(3, {0, 1, 1, 4}, 9), nullptr, 9},
        {"emptied", flat_v3(0, {}, 9), nullptr, 9},
        {"ids equal to slots", flat_v3(2, {0, 0}, 2), nullptr, 2},
        {"mapped ids in version 2", flat_v3(2, {0, 1}, 9, 2, 2), "corrupt file: invalid id map shape"},
        {"flag 3", flat_v3(2, {0, 1}, 9, 3), "corrupt file: invalid id map shape"},
        {"half a run", flat_v3(3, {0, 1, 1}, 9), "corrupt file: invalid id map shape"},
        {"first run after slot 0", flat_v3(3, {1, 1}, 9), bad_runs},
        {"no runs for the slots", flat_v3(2, {}, 9), bad_runs},
        {"runs without a gap", flat_v3(3, {0, 1, 1, 2}, 9), bad_runs},
        {"runs out of slot order", flat_v3(3, {0, 1, 0, 5}, 9), bad_runs},
        {"run past the slots", flat_v3(3, {0, 1, 3, 9}, 12), bad_runs},
        {"negative id", flat_v3(2, {0, -1}, 9), bad_runs},
        {"ids past the top", flat_v3(2, {0, kTop - 1}, kTop), bad_runs},
        {"next id among the ids", flat_v3(3, {0, 1, 1, 4}, 5), "corrupt file: invalid next id"},
        {"next id at the top", flat_v3(1, {0, 1}, kTop), "corrupt file: invalid next id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.bytes, std::ios::binary);
        if (c.error != nullptr) {
            expect_error<std::runtime_error>([&] { load_index(in); }, c.error);
            continue;
        }
        auto index = load_index(in);
        // A successful load must consume the file exactly, with no trailing bytes left.
        EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
        // Every stored row is 1.0, so this 2.0 row is the unique nearest hit, and its id shows
        // which next id the loader kept.
        index->add(std::vector<float>{2.0f});
        const auto found = index->query(std::vector<float>{2.0f}, 1);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].id, c.next);
    }

    // A wrapper's base must number by slot.
    Bytes refine;
    // The base inside this wrapper file maps its slots to ids 3 and 4, not 0 and 1, so the loader
    // must reject it.
    refine.header(3, 3).u64(2).u64(2).raw(flat_v3(2, {0, 3}, 5)).vec(std::vector<float>(2, 1.0f)).plain_id_map(2);
    std::istringstream in(refine.s, std::ios::binary);
    expect_error<std::runtime_error>([&] { load_index(in); }, "corrupt file: RefineIndex base ids must be its slots");
}

// A wrapped base refuses compaction directly; the base can only be compacted through its wrapper.
TEST(CompactedRefine, BaseRules) {
    FlatIndex base(kDim, 0, false);
    RefineIndex refine(base, 2, false);
    refine.add_batch(random_vectors(5 * kDim, 13), 5, nullptr);
    expect_error<std::invalid_argument>(
        [&] { base.compact(); }, "cannot compact on the base of a RefineIndex; compact through the RefineIndex instead");

    // An emptied, compacted index numbers from 3 on: it cannot serve as a base.
    FlatIndex emptied(kDim, 0, false);
    emptied.add_batch(random_vectors(3 * kDim, 14), 3, nullptr);
    const std::int64_t all[] = {0, 1, 2};
    emptied.remove(all);
    emptied.compact();
    // After compaction the emptied index would number its next row 3, not slot 0. Because the
    // constructor throws, the index is never marked as wrapped.
    expect_error<std::invalid_argument>([&] { RefineIndex r(emptied, 2, false); },
                                        "base index must not have held vectors before (it was compacted)");
    EXPECT_FALSE(emptied.wrapped());
}

}  // namespace
