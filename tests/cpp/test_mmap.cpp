// Indexes loaded from memory-mapped files (map_index): every kind, metric and
// file version answers exactly as the same file loaded into memory (single,
// batch and filtered queries in every scoring mode, get, contains, the saved
// bytes), refuses every change without changing anything, saves over its
// own file, and keeps its mapping alive as long as it lives. The mapped
// sections sit at the file's own (unaligned) offsets, so under the
// UndefinedBehaviorSanitizer run these tests also check that every read of
// them is an unaligned-safe one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "index_test_util.h"
#include "io/index_io.h"
#include "sample_files.h"

using namespace tarn;
using tarn::testing::expect_error;
using tarn::testing::expect_same;
namespace fs = std::filesystem;

namespace {

const char* const kReadOnly = "index is memory-mapped read-only: load it without mmap=True to modify it";

class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "vorn_mmap_XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- what an index answers -------------------------------------------------

// Every answer of one scoring mode, in a fixed order: each query alone, the
// batch, then both again through a filter that lets every other answered id
// through; an error's message in place of answers where the index refuses
// queries (an untrained IVF index).
struct Answers {
    std::vector<std::vector<Neighbor>> lists;
    std::vector<float> rows;  // get() of every id answered
    std::vector<bool> present;
    std::string error;
};

Answers answers(const Index& index) {
    Answers out;
    const std::size_t dim = index.dim();
    constexpr std::size_t kQueries = 16;  // enough for Flat's prefiltered batch path
    const std::vector<float> q = tarn::testing::random_vectors(kQueries * dim, 99);
    try {
        std::vector<std::int64_t> seen;
        for (const std::size_t k : {std::size_t{1}, std::size_t{7}}) {
            for (std::size_t r = 0; r < kQueries; ++r)
                out.lists.push_back(index.query(std::span<const float>(q.data() + r * dim, dim), k));
            for (auto& list : index.query_batch(q, kQueries, k)) {
                for (const Neighbor& n : list) seen.push_back(n.id);
                out.lists.push_back(std::move(list));
            }
        }
        std::vector<std::int64_t> half;
        for (std::size_t i = 0; i < seen.size(); i += 2) half.push_back(seen[i]);
        const SlotFilter filter = index.slot_filter(half, false);
        std::vector<const SlotFilter*> filters(kQueries, &filter);
        for (std::size_t r = 0; r < kQueries; ++r)
            out.lists.push_back(index.query_filtered(std::span<const float>(q.data() + r * dim, dim), 5, filter));
        for (auto& list : index.query_batch_filtered(q, kQueries, 5, filters.data())) out.lists.push_back(list);
        out.rows = index.get(seen);
        for (const std::int64_t id : {std::int64_t{0}, std::int64_t{3}, std::int64_t{20}, std::int64_t{1000}})
            out.present.push_back(index.contains(id));
    } catch (const std::logic_error& e) {
        out.error = e.what();
    }
    return out;
}

void expect_same_answers(const Answers& got, const Answers& want, const std::string& mode) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(got.error, want.error);
    ASSERT_EQ(got.lists.size(), want.lists.size());
    for (std::size_t i = 0; i < got.lists.size(); ++i) {
        SCOPED_TRACE("answer " + std::to_string(i));
        expect_same(got.lists[i], want.lists[i]);
    }
    ASSERT_EQ(got.rows.size(), want.rows.size());
    for (std::size_t i = 0; i < got.rows.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got.rows[i]), std::bit_cast<std::uint32_t>(want.rows[i])) << "get, value " << i;
    EXPECT_EQ(got.present, want.present);
}

// Runs check(mode) once per scoring mode both indexes are switched to: the
// stored settings, then (IVF) every list probed with each PQ distance and
// table setting the metric allows, (HNSW) the graph walked at ef_search 1.
void for_each_mode(Index& a, Index& b, const std::function<void(const std::string&)>& check) {
    check("as stored");
    auto base_of = [](Index& index) -> Index& {
        if (auto* refine = dynamic_cast<RefineIndex*>(&index)) return refine->base();
        return index;
    };
    Index& base_a = base_of(a);
    Index& base_b = base_of(b);
    if (auto* ha = dynamic_cast<HNSWIndex*>(&base_a)) {
        auto* hb = dynamic_cast<HNSWIndex*>(&base_b);
        ha->set_ef_search(1);
        hb->set_ef_search(1);
        check("ef_search 1");
    }
    if (auto* ia = dynamic_cast<IVFIndex*>(&base_a)) {
        auto* ib = dynamic_cast<IVFIndex*>(&base_b);
        for (IVFIndex* ivf : {ia, ib}) ivf->set_nprobe(ivf->nlist());
        for (const PQDistance mode : {PQDistance::ADC, PQDistance::SDC})
            for (const bool tables : {false, true}) {
                if (ia->metric() != Metric::L2 && (mode == PQDistance::SDC || tables)) continue;
                for (IVFIndex* ivf : {ia, ib}) {
                    ivf->set_pq_distance(mode);
                    ivf->set_precomputed_tables(tables);
                }
                check(std::string(mode == PQDistance::SDC ? "SDC" : "ADC") + (tables ? ", tables" : ""));
            }
    }
    if (auto* ra = dynamic_cast<RefineIndex*>(&a)) {
        ra->set_k_factor(1);
        dynamic_cast<RefineIndex&>(b).set_k_factor(1);
        check("k_factor 1");
    }
}

// ---- the files -------------------------------------------------------------

struct Case {
    std::string name;
    std::string bytes;
};

// Indexes large enough for every search plan (Flat's prefiltered batches,
// IVF's list-major scans, HNSW's graph walk), at an odd dimension so every
// kernel runs its scalar tail over mapped rows.
std::vector<Case> larger_files() {
    constexpr std::size_t kDim = 22;  // PQ takes 2 subspaces of 11
    const std::vector<float> rows = samples::gaussian_rows(1200, kDim, 7);
    std::vector<std::int64_t> ids(1200);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(7 * i + 3);
    const std::int64_t gone[] = {3, 10, 17, 500, 801};
    std::vector<Case> out;
    auto fill = [&](Index& index, bool custom) {
        index.add_batch(rows, 1200, custom ? ids.data() : nullptr);
        index.remove(gone);
    };
    for (const Metric metric : {Metric::L2, Metric::IP, Metric::COSINE}) {
        const std::string m = metric == Metric::L2 ? "l2" : metric == Metric::IP ? "ip" : "cosine";
        {
            FlatIndex flat(kDim, 0, metric == Metric::IP, metric);
            fill(flat, metric == Metric::IP);
            out.push_back({"flat_" + m, samples::save_bytes(flat)});
        }
        for (const bool pq : {false, true}) {
            auto ivf = samples::trained_ivf(kDim, 3, pq, metric != Metric::L2, 11, metric);
            fill(*ivf, metric != Metric::L2);
            out.push_back({std::string(pq ? "ivf_pq_" : "ivf_flat_") + m, samples::save_bytes(*ivf)});
        }
        for (const SQKind sq : {SQKind::SQ8, SQKind::FP16}) {
            // Codes at odd offsets: fp16 halves are read unaligned.
            auto ivf = std::make_unique<IVFIndex>(kDim, 100, 3, metric == Metric::COSINE, metric);
            ivf->enable_sq(sq);
            ivf->train(rows, 1200, 3, 13);
            fill(*ivf, metric == Metric::COSINE);
            out.push_back({std::string("ivf_") + sq_kind_name(sq) + "_" + m, samples::save_bytes(*ivf)});
        }
        {
            HNSWIndex hnsw(kDim, 6, 40, metric, metric == Metric::COSINE, 5);
            fill(hnsw, metric == Metric::COSINE);
            out.push_back({"hnsw_" + m, samples::save_bytes(hnsw)});
        }
        {
            auto base = samples::trained_ivf(kDim, 4, true, false, 12, metric);
            RefineIndex refine(*base, 3, metric == Metric::IP);
            fill(refine, metric == Metric::IP);
            out.push_back({"refine_ivfpq_" + m, samples::save_bytes(refine)});
        }
        {
            HNSWIndex base(kDim, 5, 30, metric, false, 6);
            RefineIndex refine(base, 2, false);
            fill(refine, false);
            refine.compact();  // version 3 ids (or version 4 for IP and cosine)
            out.push_back({"refine_hnsw_compacted_" + m, samples::save_bytes(refine)});
        }
    }
    return out;
}

const std::vector<Case>& all_cases() {
    static const std::vector<Case> cases = [] {
        std::vector<Case> c;
        for (auto& f : samples::sample_files()) c.push_back({f.name, std::move(f.bytes)});
        for (auto& f : larger_files()) c.push_back(std::move(f));
        return c;
    }();
    return cases;
}

std::vector<std::string> case_names() {
    std::vector<std::string> names;
    for (const Case& c : all_cases()) names.push_back(c.name);
    return names;
}

const std::string& case_bytes(const std::string& name) {
    for (const Case& c : all_cases())
        if (c.name == name) return c.bytes;
    throw std::logic_error("no case " + name);
}

class MappedFile : public ::testing::TestWithParam<std::string> {
protected:
    TempDir dir_;
};

TEST_P(MappedFile, AnswersAsTheLoadedIndexInEveryMode) {
    const fs::path path = dir_ / "index.vorn";
    write_file(path, case_bytes(GetParam()));
    const std::unique_ptr<Index> loaded = load_index(path);
    const std::unique_ptr<Index> mapped = map_index(path);
    EXPECT_FALSE(loaded->memory_mapped());
    EXPECT_TRUE(mapped->memory_mapped());
    if (auto* refine = dynamic_cast<RefineIndex*>(mapped.get())) EXPECT_TRUE(refine->base().memory_mapped());
    EXPECT_EQ(mapped->size(), loaded->size());
    EXPECT_EQ(mapped->slots(), loaded->slots());
    EXPECT_EQ(mapped->custom_ids(), loaded->custom_ids());
    // The same bytes out as the in-memory index writes, from the mapping.
    EXPECT_EQ(serialize_index(*mapped), serialize_index(*loaded));
    for_each_mode(*mapped, *loaded, [&](const std::string& mode) {
        expect_same_answers(answers(*mapped), answers(*loaded), mode);
    });
    // An in-memory copy (what pickling makes) is an ordinary index again.
    const std::string bytes = serialize_index(*mapped);
    const std::unique_ptr<Index> copy = deserialize_index(bytes);
    EXPECT_FALSE(copy->memory_mapped());
}

// Whatever changes stored data is refused before anything changes: the
// saved bytes and the generation stay as they were.
TEST_P(MappedFile, RefusesEveryChangeAndChangesNothing) {
    const fs::path path = dir_ / "index.vorn";
    write_file(path, case_bytes(GetParam()));
    const std::unique_ptr<Index> mapped = map_index(path);
    const std::string before = serialize_index(*mapped);
    const std::uint64_t generation = mapped->generation();
    const std::size_t dim = mapped->dim();
    const std::vector<float> row(2 * dim, 0.5f);
    const std::int64_t ids[] = {1000001, 1000002};
    const std::int64_t* given = mapped->custom_ids() ? ids : nullptr;

    std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"add", [&] { mapped->add(std::span<const float>(row.data(), dim)); }},
        {"add_batch", [&] { mapped->add_batch(row, 2, given); }},
        {"remove", [&] { mapped->remove(std::span<const std::int64_t>(ids, 2)); }},
        {"compact", [&] { mapped->compact(); }},
    };
    if (auto* ivf = dynamic_cast<IVFIndex*>(mapped.get())) {
        const std::vector<float> sample = samples::gaussian_rows(ivf->nlist(), dim, 4);
        changes.push_back({"train", [=] { ivf->train(sample, ivf->nlist(), 2, 1u); }});
        changes.push_back({"enable_pq", [=] { ivf->enable_pq(1, 4); }});
        changes.push_back({"enable_sq", [=] { ivf->enable_sq(SQKind::SQ8); }});
    }
    // A wrapper adds through its base, so a mapped base cannot be wrapped
    // (even an empty one, which a wrapper would otherwise take).
    changes.push_back({"wrap", [&] { RefineIndex wrapper(*mapped, 2, false); }});
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        expect_error<std::runtime_error>(change, kReadOnly);
        EXPECT_EQ(serialize_index(*mapped), before);
        EXPECT_EQ(mapped->generation(), generation);
        EXPECT_FALSE(mapped->wrapped());
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, MappedFile, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// ---- the mapping's lifetime ------------------------------------------------

// A case of every kind with stored vectors, for the lifetime tests.
const std::vector<std::string> kEachKind = {"flat_cosine", "ivf_flat_l2", "ivf_pq_ip", "hnsw_l2",
                                            "refine_ivfpq_cosine", "refine_hnsw_compacted_ip"};

// Saving writes aside and renames, so saving over the mapped file leaves the
// mapping on the old file: the index goes on answering from it, and the new
// file holds the same bytes.
TEST(MappedLifetime, SavesOverItsOwnFileAndToAnother) {
    for (const std::string& name : kEachKind) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path path = dir / "index.vorn";
        write_file(path, case_bytes(name));
        const std::unique_ptr<Index> loaded = load_index(path);
        const std::unique_ptr<Index> mapped = map_index(path);
        const std::string bytes = serialize_index(*loaded);
        save_index(*mapped, path);
        save_index(*mapped, dir / "other.vorn");
        EXPECT_EQ(read_file(path), bytes);
        EXPECT_EQ(read_file(dir / "other.vorn"), bytes);
        expect_same_answers(answers(*mapped), answers(*loaded), "after saving over its file");
        const std::unique_ptr<Index> again = map_index(path);
        expect_same_answers(answers(*again), answers(*loaded), "the new file mapped");
    }
}

// Two indexes over one file each keep the mapping alive on their own: after
// the first is gone and the file is unlinked, the second still answers.
TEST(MappedLifetime, EachIndexKeepsTheMappingAlive) {
    for (const std::string& name : kEachKind) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path path = dir / "index.vorn";
        write_file(path, case_bytes(name));
        const Answers want = answers(*load_index(path));
        std::unique_ptr<Index> first = map_index(path);
        std::unique_ptr<Index> second = map_index(path);
        expect_same_answers(answers(*first), want, "first");
        first.reset();
        fs::remove(path);
        expect_same_answers(answers(*second), want, "second, file unlinked");
    }
}

// The first batches of a mapped Flat index build its row norms, once, while
// other batches read them: every thread gets the single-threaded answer.
TEST(MappedLifetime, ConcurrentFirstBatchesAgree) {
    TempDir dir;
    const fs::path path = dir / "index.vorn";
    write_file(path, case_bytes("flat_l2"));
    const Answers want = answers(*load_index(path));
    const std::unique_ptr<Index> mapped = map_index(path);
    std::vector<Answers> got(4);
    std::vector<std::thread> threads;
    for (Answers& a : got) threads.emplace_back([&] { a = answers(*mapped); });
    for (std::thread& t : threads) t.join();
    for (const Answers& a : got) expect_same_answers(a, want, "a concurrent first batch");
}

// Paths that are no index file fail as load_index fails.
TEST(MappedLifetime, UnreadablePathsFailAsLoadDoes) {
    TempDir dir;
    write_file(dir / "empty.vorn", "");
    for (const fs::path& path : {dir / "missing.vorn", dir / "empty.vorn", dir / ""}) {
        SCOPED_TRACE(path.string());
        std::string want;
        try {
            load_index(path);
        } catch (const std::runtime_error& e) {
            want = e.what();
        }
        ASSERT_FALSE(want.empty());
        expect_error<std::runtime_error>([&] { map_index(path); }, want);
    }
}

}  // namespace
