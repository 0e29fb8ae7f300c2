// HNSWIndex files: round trips of every variant, each check of the loader
// against a hand-made body, and a RefineIndex over a graph (add, query,
// compact, save and load).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "index_test_util.h"
#include "io/index_io.h"
#include "io/serialize.h"
#include "refine/refine_index.h"
#include "test_hnsw_util.h"

namespace tarn {
namespace {

using hnsw_test::Data;
using hnsw_test::mixture;
using hnsw_test::saved;

// Hands the whole file to deserialize_index as one span, so the loader can see the total length up
// front. LoaderRefusesEachDamage checks the same bytes through load_index on a stream that cannot
// seek.
std::unique_ptr<Index> reload(const std::string& bytes) {
    return deserialize_index(std::span<const char>(bytes.data(), bytes.size()));
}

// Runs the same batch through both indexes and requires equal counts, the same ids in the same
// order, and distances equal bit for bit. Because memcmp compares raw bytes, a loaded index must
// reproduce results exactly, not merely within a tolerance.
void expect_same_answers(const Index& a, const Index& b, const Data& d, std::size_t k) {
    const auto x = a.query_batch(d.queries, d.nq, k);
    const auto y = b.query_batch(d.queries, d.nq, k);
    for (std::size_t i = 0; i < d.nq; ++i) {
        ASSERT_EQ(x[i].size(), y[i].size());
        for (std::size_t j = 0; j < x[i].size(); ++j) {
            EXPECT_EQ(x[i][j].id, y[i][j].id);
            EXPECT_EQ(std::memcmp(&x[i][j].distance, &y[i][j].distance, sizeof(float)), 0);
        }
    }
}

// Every variant loads back to the same bytes, settings and answers, in the
// format version its ids and metric need.
TEST(HnswFiles, RoundTrip) {
    // 1500 rows, 40 queries, 12 dimensions, seed 31.
    const Data d = mixture(1500, 40, 12, 31);
    struct Case {
        const char* name;
        Metric metric;
        bool custom_ids;
        bool compact;
        std::uint32_t version;
    };
    // The expected header version for each case: L2 files save as version 2, except a compacted
    // one with sequential ids, which needs 3; an IP or cosine metric needs 4, the version that
    // carries a metric byte (see HeaderChecks).
    const Case cases[] = {
        {"plain", Metric::L2, false, false, 2},     {"custom ids", Metric::L2, true, false, 2},
        {"compacted", Metric::L2, false, true, 3},  {"custom compacted", Metric::L2, true, true, 2},
        {"inner product", Metric::IP, false, false, 4}, {"cosine compacted", Metric::COSINE, true, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments are dim, M = 6, ef_construction = 40, metric, custom ids and seed = 77,
        // the values the accessors are checked against after loading.
        HNSWIndex index(d.dim, 6, 40, c.metric, c.custom_ids, 77);
        std::vector<std::int64_t> ids(d.n);
        // Ids 1000, 1001, … are passed only when the index takes custom ids; with null, the index
        // numbers rows from 0.
        std::iota(ids.begin(), ids.end(), 1000);
        index.add_batch(d.rows, d.n, c.custom_ids ? ids.data() : nullptr);
        std::vector<std::int64_t> gone;
        // Removes every third row by its id: the slot itself for sequential ids, or slot + 1000
        // for custom ones. With 1500 rows that removes slots 0, 3, …, 1497, which is 500 rows.
        for (std::size_t i = 0; i < d.n; i += 3) gone.push_back(static_cast<std::int64_t>(i) + (c.custom_ids ? 1000 : 0));
        index.remove(gone);
        if (c.compact) index.compact();
        // Set after building, so a loaded value of 23 can only have come from the file.
        index.set_ef_search(23);
        const std::string bytes = saved(index);
        // Byte 4 is the first byte of the version that follows the four-byte magic, which is
        // enough to read versions this small.
        EXPECT_EQ(static_cast<std::uint32_t>(bytes[4]), c.version) << c.name;
        const auto loaded = reload(bytes);
        const auto* hnsw = dynamic_cast<const HNSWIndex*>(loaded.get());
        ASSERT_NE(hnsw, nullptr) << c.name;
        // Saving the loaded index must give the same file byte for byte; difference returns "" on
        // equality and otherwise the sizes and the first differing offset.
        EXPECT_EQ(hnsw_test::difference(saved(*hnsw), bytes), "") << c.name;
        EXPECT_EQ(hnsw->M(), 6u);
        EXPECT_EQ(hnsw->ef_construction(), 40u);
        EXPECT_EQ(hnsw->ef_search(), 23u);
        EXPECT_EQ(hnsw->seed(), 77u);
        EXPECT_EQ(hnsw->metric(), c.metric);
        EXPECT_EQ(hnsw->size(), index.size());
        EXPECT_EQ(hnsw->custom_ids(), c.custom_ids);
        hnsw_test::expect_valid_graph(*hnsw);
        expect_same_answers(index, *hnsw, d, 10);
    }
}

// A hand-made body: three nodes of two dimensions, M = 2 (level-0 blocks of
// 5 entries, upper blocks of 3); node 0 on level 1, the entry point.
struct Body {
    std::uint32_t version = 2;
    // M = 2 gives level-0 blocks of 2M + 1 = 5 entries and upper blocks of M + 1 = 3, each a count
    // followed by link slots.
    std::uint64_t dim = 2, m = 2, ef_construction = 4, ef_search = 8, seed = 0, n = 3, top = 1, entry = 0;
    // One byte per node: its highest level. Only node 0 reaches level 1, matching top = 1 and
    // entry = 0.
    std::vector<std::uint8_t> levels{1, 0, 0};
    // Node 0 at (0, 0), node 1 at (1, 0), node 2 at (0, 1).
    std::vector<float> rows{0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f};
    // Node 0 links to 1 and 2, node 1 to 0 and 2, node 2 to 0 and 1; each has count 2, and the two
    // unused entries of every block are zero.
    std::vector<std::uint32_t> level0{2, 1, 2, 0, 0, 2, 0, 2, 0, 0, 2, 0, 1, 0, 0};
    // A single upper block, for node 0's level 1, with count 0. The number of blocks is the sum of
    // the node levels.
    std::vector<std::uint32_t> upper{0, 0, 0};
    // Only bodies of version 2 or later append an id map, so version 1 bodies have none whatever
    // this says.
    bool id_map = true;

    // Writes the fields in the order the loader reads them: header, eight u64 values, four
    // length-prefixed vectors, then the optional plain id map for n slots.
    std::string bytes() const {
        testing::Bytes b;
        b.header(version, static_cast<std::uint8_t>(detail::FileKind::HNSW));
        b.u64(dim).u64(m).u64(ef_construction).u64(ef_search).u64(seed).u64(n).u64(top).u64(entry);
        b.vec(levels).vec(rows).vec(level0).vec(upper);
        if (id_map && version >= 2) b.plain_id_map(n);
        return b.s;
    }
};

TEST(HnswFiles, HandMadeBodyLoads) {
    // A version 1 body loads without an id map. Only the version 2 body is expected to save back
    // to the same bytes.
    for (const std::uint32_t version : {1u, 2u}) {
        Body body;
        body.version = version;
        const auto index = reload(body.bytes());
        ASSERT_EQ(index->size(), 3u);
        // With squared L2 distances, node 1 is at 0.01 + 0.01 = 0.02, node 0 at 0.82 and node 2 at
        // 1.62, so the single answer is slot 1, whose plain id is also 1.
        const float q[] = {0.9f, 0.1f};
        const auto r = index->query(q, 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].id, 1);
        if (version == 2) EXPECT_EQ(hnsw_test::difference(saved(*index), body.bytes()), "");
    }
}

// Each loader check on a body damaged in one field, with its own error.
TEST(HnswFiles, LoaderRefusesEachDamage) {
    struct Case {
        const char* what;
        std::function<void(Body&)> damage;
        const char* message;
    };
    // Each case starts from the valid Body and changes one field; message is the loader's exact
    // text.
    const std::vector<Case> cases = {
        {"dim 0", [](Body& b) { b.dim = 0; }, "corrupt file: invalid HNSWIndex shape"},
        {"more slots than an index holds",
         [](Body& b) {
             // 2^32 slots is one more than an index can hold.
             b.n = std::uint64_t{1} << 32;
             b.id_map = false;  // refused before it
         },
         "corrupt file: invalid HNSWIndex shape"},
        {"M 1", [](Body& b) { b.m = 1; }, "corrupt file: HNSWIndex M out of range"},
        {"M 1025", [](Body& b) { b.m = 1025; }, "corrupt file: HNSWIndex M out of range"},
        {"ef_construction 0", [](Body& b) { b.ef_construction = 0; }, "corrupt file: HNSWIndex ef out of range"},
        {"ef_search 0", [](Body& b) { b.ef_search = 0; }, "corrupt file: HNSWIndex ef out of range"},
        {"top level 64", [](Body& b) { b.top = 64; }, "corrupt file: HNSWIndex top level out of range"},
        {"entry beyond 32 bits", [](Body& b) { b.entry = std::uint64_t{1} << 32; },
         "corrupt file: HNSWIndex entry point out of range"},
        {"levels short", [](Body& b) { b.levels.pop_back(); }, "corrupt file: HNSWIndex levels length mismatch"},
        {"levels long", [](Body& b) { b.levels.push_back(0); }, "corrupt file: vector length exceeds expected size"},
        {"level 64", [](Body& b) { b.levels[1] = 64; }, "corrupt file: HNSWIndex node level out of range"},
        {"rows short", [](Body& b) { b.rows.pop_back(); }, "corrupt file: HNSWIndex data length mismatch"},
        {"level-0 links short", [](Body& b) { b.level0.pop_back(); },
         "corrupt file: HNSWIndex level-0 links length mismatch"},
        {"upper links short", [](Body& b) { b.upper.pop_back(); },
         "corrupt file: HNSWIndex upper links length mismatch"},
        {"upper blocks for a level too many", [](Body& b) { b.levels[2] = 1; },
         "corrupt file: HNSWIndex upper links length mismatch"},
        {"entry out of range", [](Body& b) { b.entry = 3; }, "corrupt file: HNSWIndex entry point out of range"},
        {"entry below the top level", [](Body& b) { b.entry = 1; },
         "corrupt file: HNSWIndex entry point is not on the top level"},
        {"node above the top level",
         [](Body& b) {
             // Node 1 now claims level 2, above top = 1. The upper links grow to 9 entries, three
             // blocks: node 0 level 1 and node 1 levels 1 and 2. That keeps the length check
             // passing, so the level check is the one that fails.
             b.levels[1] = 2;
             b.upper.assign(9, 0);
         },
         "corrupt file: HNSWIndex node above the top level"},
        {"too many links", [](Body& b) { b.level0[0] = 5; }, "corrupt file: HNSWIndex link count exceeds the level's maximum"},
        {"too many upper links", [](Body& b) { b.upper[0] = 3; },
         "corrupt file: HNSWIndex link count exceeds the level's maximum"},
        {"link out of range", [](Body& b) { b.level0[2] = 3; }, "corrupt file: HNSWIndex link out of range"},
        {"self link", [](Body& b) { b.level0[6] = 1; }, "corrupt file: HNSWIndex node links to itself"},
        {"link to a node below the level",
         [](Body& b) {
             // Node 0's level-1 block now holds one link, to node 2, which exists only on level 0.
             b.upper[0] = 1;
             b.upper[1] = 2;
         },
         "corrupt file: HNSWIndex link to a node below the level"},
        {"unused entry not zero", [](Body& b) { b.level0[4] = 1; },
         "corrupt file: HNSWIndex unused link entry is not zero"},
        {"entry point without nodes",
         [](Body& b) {
             // Every per-node vector is emptied so that only the entry point can trip a check.
             b.n = 0;
             b.top = 0;
             b.entry = 1;
             b.levels.clear();
             b.rows.clear();
             b.level0.clear();
             b.upper.clear();
         },
         "corrupt file: HNSWIndex entry point without nodes"},
        {"top level without nodes",
         [](Body& b) {
             // Top stays 1 and entry stays 0 with no nodes; the loader reports this under the same
             // message as an entry point without nodes.
             b.n = 0;
             b.levels.clear();
             b.rows.clear();
             b.level0.clear();
             b.upper.clear();
         },
         "corrupt file: HNSWIndex entry point without nodes"},
        {"id map of other slots", [](Body& b) { b.id_map = false; }, "truncated file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Body body;
        c.damage(body);
        const std::string bytes = body.bytes();
        // The whole-span loader must throw runtime_error with exactly this message.
        testing::expect_error<std::runtime_error>([&] { reload(bytes); }, c.message);
        // The same verdict from a stream that cannot tell its length.
        testing::NoSeekStream in(bytes);
        // Without a seekable stream the loader cannot compare counts against the remaining length,
        // yet it must reach the same verdict.
        testing::expect_error<std::runtime_error>([&] { load_index(in); }, c.message);
    }
}

// Counts that claim far more than the stream holds fail as truncated before
// anything of their size is allocated.
TEST(HnswFiles, HugeCountsAreTruncatedFiles) {
    // 4e9 is below 2^32, so the shape check passes, and the truncation is what has to stop the
    // load.
    const std::uint64_t n = 4000000000ULL;  // slots, and the length of the levels that should follow
    testing::Bytes b;
    b.header(2, static_cast<std::uint8_t>(detail::FileKind::HNSW));
    // dim 2, M 2, ef_construction 4, ef_search 8, seed 0, n slots, top 0, entry 0, then a levels
    // count of n with no bytes after it.
    b.u64(2).u64(2).u64(4).u64(8).u64(0).u64(n).u64(0).u64(0).u64(n);
    testing::expect_error<std::runtime_error>([&] { reload(b.s); }, "truncated file");
    testing::NoSeekStream in(b.s);
    testing::expect_error<std::runtime_error>([&] { load_index(in); }, "truncated file");
}

// A graph search that reaches fewer eligible nodes than asked for (here a
// file whose graph has two components, the entry point in the small one)
// is made up by an exact scan: k answers whenever k rows are eligible.
TEST(HnswFiles, UnreachableRowsAreFoundByTheScan) {
    // Row i is the one-dimensional value i at level 0 only, and its plain id is i as well.
    constexpr std::uint32_t kSmall = 10, kNodes = 1000;
    Body body;
    body.dim = 1;
    body.n = kNodes;
    body.top = 0;
    body.levels.assign(kNodes, 0);
    body.upper.clear();
    body.rows.resize(kNodes);
    // Five entries per node, as M = 2 in the Body; only the count and two links are filled.
    body.level0.assign(kNodes * 5, 0);
    for (std::uint32_t i = 0; i < kNodes; ++i) {
        body.rows[i] = static_cast<float>(i);
        // A ring over nodes [0, 10) and one over [10, 1000).
        const std::uint32_t first = i < kSmall ? 0 : kSmall, size = i < kSmall ? kSmall : kNodes - kSmall;
        // Each node links to its successor and predecessor within its ring. Node 0 links to 1 and
        // 9; node 10 links to 11 and 10 + (0 + 989) % 990 = 999.
        body.level0[i * 5] = 2;
        body.level0[i * 5 + 1] = first + (i - first + 1) % size;
        body.level0[i * 5 + 2] = first + (i - first + size - 1) % size;
    }
    const auto loaded = reload(body.bytes());
    auto& index = dynamic_cast<HNSWIndex&>(*loaded);
    // A width of 1 keeps the graph search tight. From entry 0 it can only reach nodes 0–9, so
    // answers around 500 must come from the exact scan.
    index.set_ef_search(1);
    const float q[] = {500.0f};
    // Twenty answers are expected although the reachable ring has only ten nodes, and the nearest
    // is row 500 at distance 0.
    const auto r = index.query(q, 20);
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(r[0].id, 500);
    EXPECT_EQ(r[0].distance, 0.0f);
    std::vector<std::int64_t> allowed(700);
    // Allowed ids are 300–999, none of them reachable from the entry point, so every filtered
    // answer also comes from the scan.
    std::iota(allowed.begin(), allowed.end(), 300);
    const SlotFilter filter = index.slot_filter(allowed, false);
    const auto f = index.query_filtered(q, 20, filter);
    ASSERT_EQ(f.size(), 20u);
    EXPECT_EQ(f[0].id, 500);
}

// A RefineIndex over a graph: re-ranked answers, removal, compaction, and a
// file that loads back to the same bytes and answers.
TEST(HnswFiles, RefineOverHnsw) {
    // Two worker threads for the batch calls; paired with set_num_threads(0) at the end of the
    // test.
    set_num_threads(2);
    const Data d = mixture(3000, 100, 16, 32);
    HNSWIndex base(d.dim, 8, 60);
    // Rows added through the refine index also go into base, as the slot count below shows.
    RefineIndex refine(base, 2, true);
    std::vector<std::int64_t> ids(d.n);
    // Custom ids 0, 5, 10, …, so ids and slots differ.
    for (std::size_t i = 0; i < d.n; ++i) ids[i] = 5 * static_cast<std::int64_t>(i);
    refine.add_batch(d.rows, d.n, ids.data());
    EXPECT_EQ(base.slots(), d.n);
    hnsw_test::expect_valid_graph(base);

    // Exact ground truth with the same custom ids, used for recall here and after removal and
    // compaction.
    FlatIndex flat(d.dim, d.n, true);
    flat.add_batch(d.rows, d.n, ids.data());
    EXPECT_GE(hnsw_test::recall(refine.query_batch(d.queries, d.nq, 10), flat.query_batch(d.queries, d.nq, 10)), 0.95);

    // The first 1000 ids, 0 through 4995. They are removed from both indexes so that flat stays
    // the truth.
    std::vector<std::int64_t> gone(ids.begin(), ids.begin() + 1000);
    refine.remove(gone);
    flat.remove(gone);
    // Saved before compaction, while the removed rows still occupy slots; the file must round-trip
    // byte for byte.
    const std::string bytes = serialize_index(refine);
    const auto loaded = reload(bytes);
    EXPECT_EQ(hnsw_test::difference(serialize_index(*loaded), bytes), "");
    expect_same_answers(refine, *loaded, d, 10);

    // Compaction drops the removed slots from the base graph: 3000 − 1000 = 2000.
    refine.compact();
    EXPECT_EQ(base.slots(), d.n - 1000);
    hnsw_test::expect_valid_graph(base);
    EXPECT_GE(hnsw_test::recall(refine.query_batch(d.queries, d.nq, 10), flat.query_batch(d.queries, d.nq, 10)), 0.95);
    const auto again = reload(serialize_index(refine));
    expect_same_answers(refine, *again, d, 10);
    set_num_threads(0);
}

}  // namespace
}  // namespace tarn
