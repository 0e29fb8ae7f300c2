// Index files as a whole: make_index, the durable save through a temporary
// file, and both loaders with their container checks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "flat/flat_index.h"
#include "io/index_io.h"
#include "index_test_util.h"
#include "ivf/ivf_index.h"
#include "refine/refine_index.h"

using namespace tarn;
using tarn::testing::Bytes;
using tarn::testing::expect_error;
using tarn::testing::ids_of;
using tarn::testing::random_vectors;
using tarn::testing::saved;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opens with trunc so that shorter content fully replaces longer content. Tests use this to plant
// old files, stale temporaries and corrupt inputs.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs f, which must throw std::runtime_error "<before><temporary name><after>",
// the temporary name being path's own: "<path>.<16 hex digits>.tmp".
template <class F>
void expect_tmp_error(F&& f, const std::string& before, const fs::path& path, const std::string& after) {
    // Only std::runtime_error is caught here. Any other exception escapes and fails the test, and
    // a call that returns normally is reported as a failure.
    try {
        f();
        ADD_FAILURE() << "expected an error naming a temporary file of " << path;
    } catch (const std::runtime_error& e) {
        // Each regex metacharacter in the prefix and the path is escaped through $&, so a path
        // such as a temp directory with dots matches literally. The required suffix is then a dot,
        // exactly sixteen lowercase hex digits and ".tmp". The after text is appended unescaped,
        // so callers pass only plain words there.
        const std::regex want(std::regex_replace(before + path.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                 R"(\$&)") +
                              R"(\.[0-9a-f]{16}\.tmp)" + after);
        // regex_match must cover the whole message, not a substring, so extra text before or after
        // the expected pieces fails.
        EXPECT_TRUE(std::regex_match(std::string(e.what()), want)) << e.what();
    }
}

// The queries argument is a flat row-major array read one dim-sized row at a time. Ids and
// distances are compared with exact equality, not a tolerance, so a loaded index must reproduce
// every result bit for bit.
void expect_same_results(const Index& a, const Index& b, const std::vector<float>& queries, std::size_t k) {
    const std::size_t dim = a.dim();
    ASSERT_EQ(b.dim(), dim);
    for (std::size_t i = 0; i * dim < queries.size(); ++i) {
        const auto q = std::span<const float>(queries).subspan(i * dim, dim);
        // k may exceed the number of live vectors (FlatRoundTrip asks for 60 of 48), so the result
        // lengths are checked before the entries.
        const auto ra = a.query(q, k), rb = b.query(q, k);
        ASSERT_EQ(ra.size(), rb.size());
        for (std::size_t j = 0; j < ra.size(); ++j) {
            EXPECT_EQ(ra[j].id, rb[j].id);
            EXPECT_EQ(ra[j].distance, rb[j].distance);
        }
    }
}

// A fresh directory per test, removed afterwards.
class IndexFiles : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place and creates the directory. A null result fails SetUp,
    // and gtest then skips the test body.
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "vorn_io_XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Names in the directory, to prove nothing else was created or left.
    std::vector<std::string> listing() const {
        // Sorted so that comparisons with literal vectors do not depend on directory iteration
        // order.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Builds a two-dimensional index with the rows {first, 0} and {-2, 0.25}. The first parameter
    // lets a test build an older file whose bytes differ, as 7.0f does in
    // FailedSavesLeaveTheOldFile.
    static std::unique_ptr<FlatIndex> small_flat(float first = 1.5f) {
        auto index = std::make_unique<FlatIndex>(2, 0, false);
        index->add_batch(std::vector<float>{first, 0, -2, 0.25f}, 2, nullptr);
        return index;
    }
    fs::path dir_;
};

// Saving writes some bytes and then fails, like a body writer running out of memory.
class FailingSave : public FlatIndex {
public:
    FailingSave() : FlatIndex(1, 0, false) {}
    // bad_alloc is not a runtime_error, so FailedSavesLeaveTheOldFile expects it to pass out of
    // save_index unchanged after the partial bytes have reached the temporary file.
    void save(std::ostream& out) const override {
        out << "VORN partial";
        throw std::bad_alloc();
    }
};

}  // namespace

// ---- make_index ----------------------------------------------------------------

TEST(MakeIndex, Flat) {
    // Default options give an empty flat index that uses sequential ids.
    auto index = make_index(IndexType::Flat, 3, IndexOptions{});
    ASSERT_NE(dynamic_cast<FlatIndex*>(index.get()), nullptr);
    EXPECT_EQ(index->dim(), 3u);
    EXPECT_EQ(index->size(), 0u);
    EXPECT_FALSE(index->custom_ids());
    IndexOptions custom;
    custom.custom_ids = true;
    // A capacity of zero combined with custom ids is accepted.
    custom.capacity = 0;
    EXPECT_TRUE(make_index(IndexType::Flat, 3, custom)->custom_ids());
    expect_error<std::invalid_argument>([] { make_index(IndexType::Flat, 0, IndexOptions{}); }, "dim must be >= 1");
    IndexOptions huge;
    // Half of SIZE_MAX as a capacity must be refused with std::length_error instead of being
    // attempted.
    huge.capacity = std::numeric_limits<std::size_t>::max() / 2;
    EXPECT_THROW(make_index(IndexType::Flat, 4, huge), std::length_error);
    // The value 2, cast into IndexType, is outside what the factory accepts and must be reported
    // by name.
    expect_error<std::invalid_argument>([] { make_index(static_cast<IndexType>(2), 3, IndexOptions{}); },
                                        "unknown IndexType");
}

TEST(MakeIndex, IVF) {
    // Default IVF options: nlist 100, nprobe 10, no product quantizer and not yet trained.
    auto index = make_index(IndexType::IVF, 16, IndexOptions{});
    auto* ivf = dynamic_cast<IVFIndex*>(index.get());
    ASSERT_NE(ivf, nullptr);
    EXPECT_EQ(ivf->nlist(), 100u);
    EXPECT_EQ(ivf->nprobe(), 10u);
    EXPECT_EQ(ivf->pq(), nullptr);
    EXPECT_FALSE(ivf->trained());
    EXPECT_FALSE(ivf->custom_ids());

    IndexOptions pq;
    pq.pq_subspaces = 8;
    pq.custom_ids = true;
    pq.capacity = std::numeric_limits<std::size_t>::max();  // unused by IVF
    auto with_pq = make_index(IndexType::IVF, 16, pq);
    auto* ivf_pq = dynamic_cast<IVFIndex*>(with_pq.get());
    ASSERT_NE(ivf_pq, nullptr);
    ASSERT_NE(ivf_pq->pq(), nullptr);
    EXPECT_EQ(ivf_pq->pq()->num_subspaces(), 8u);
    // Only the subspace count is set, so the centroid count per subspace comes from the default of
    // 256.
    EXPECT_EQ(ivf_pq->pq()->centroids_per_subspace(), 256u);
    EXPECT_TRUE(ivf_pq->custom_ids());

    IndexOptions bad_nlist;
    // 99 is one below the lower bound of 100.
    bad_nlist.nlist = 99;
    expect_error<std::invalid_argument>([&] { make_index(IndexType::IVF, 16, bad_nlist); },
                                        "nlist must be in [100, 65535]");
    IndexOptions bad_nprobe;
    // 101 is one above the default nlist of 100, so it breaks nprobe ≤ nlist.
    bad_nprobe.nprobe = 101;
    expect_error<std::invalid_argument>([&] { make_index(IndexType::IVF, 16, bad_nprobe); },
                                        "nprobe must be in [1, nlist]");
    IndexOptions bad_pq;
    // 16 is not divisible by 5, so the codebook split is refused.
    bad_pq.pq_subspaces = 5;
    expect_error<std::invalid_argument>([&] { make_index(IndexType::IVF, 16, bad_pq); },
                                        "dim must be divisible by num_subspaces");
}

// ---- save_index ----------------------------------------------------------------

TEST_F(IndexFiles, SavedFileBytes) {
    const fs::path path = dir_ / "small.idx";
    save_index(*small_flat(), path);
    // The expected bytes are: the magic, a four-byte format version, a one-byte kind, then the
    // dimension and slot count as u64, the floats row by row, and finally the id map for two plain
    // slots.
    const std::string want = std::string("VORN") + std::string("\x02\x00\x00\x00", 4) + std::string("\x01", 1) +
                             Bytes()
                                 .u64(2)  // dim
                                 .u64(2)  // slots
                                 .vec(std::vector<float>{1.5f, 0, -2, 0.25f})
                                 .plain_id_map(2)
                                 .s;
    EXPECT_EQ(read_file(path), want);
    EXPECT_EQ(listing(), std::vector<std::string>{"small.idx"});  // no temporary file left behind
}

TEST_F(IndexFiles, SaveReplacesAnExistingFile) {
    const fs::path path = dir_ / "a.idx";
    // The old content is longer than the new file. Exact equality afterwards shows that no tail of
    // the old bytes survives the replacement.
    write_file(path, "old content that is longer than the new file would ever be................");
    auto index = small_flat();
    save_index(*index, path);
    EXPECT_EQ(read_file(path), saved(*index));
    EXPECT_EQ(listing(), std::vector<std::string>{"a.idx"});
}

TEST_F(IndexFiles, SaveToARelativePath) {
    // A bare file name has no parent component; the directory sync must use ".".
    const fs::path old_cwd = fs::current_path();
    // This changes the working directory of the whole process. It is restored before any check
    // runs and before TearDown deletes the directory.
    fs::current_path(dir_);
    auto index = small_flat();
    save_index(*index, "plain.idx");
    fs::current_path(old_cwd);
    EXPECT_EQ(read_file(dir_ / "plain.idx"), saved(*index));
}

TEST_F(IndexFiles, SaveIntoAMissingDirectory) {
    const fs::path path = dir_ / "missing" / "x.idx";
    // The message names the temporary file, not the target, because opening the temporary file is
    // the step that fails. The missing subdirectory is not created either, so the listing stays
    // empty.
    expect_tmp_error([&] { save_index(*small_flat(), path); }, "cannot open ", path, " for writing");
    EXPECT_TRUE(listing().empty());
}

TEST_F(IndexFiles, PlantedTemporaryNamesAreNeverUsed) {
    // Whatever sits at the old fixed temporary name (a symlink to a file
    // that must survive, a directory) is neither followed nor touched: each
    // save creates a fresh file of its own.
    const fs::path path = dir_ / "x.idx";
    write_file(dir_ / "precious", "precious");
    // A symlink sits at target + ".tmp", pointing at a file that must keep its content.
    fs::create_symlink(dir_ / "precious", dir_ / "x.idx.tmp");
    // A directory occupies the same kind of fixed name for the second target.
    fs::create_directory(dir_ / "y.idx.tmp");
    auto index = small_flat();
    save_index(*index, path);
    save_index(*index, dir_ / "y.idx");
    EXPECT_EQ(read_file(dir_ / "precious"), "precious");
    // The target must be a regular file, not the planted symlink renamed into place.
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(path), saved(*index));
    EXPECT_EQ(read_file(dir_ / "y.idx"), saved(*index));
    auto names = listing();
    std::sort(names.begin(), names.end());
    // Both planted names survive beside exactly the two targets, so neither save left its own
    // random temporary behind.
    EXPECT_EQ(names, (std::vector<std::string>{"precious", "x.idx", "x.idx.tmp", "y.idx", "y.idx.tmp"}));
}

TEST_F(IndexFiles, ConcurrentSavesToOnePathLeaveOneWholeFile) {
    // Two indexes saved to one path at once, round after round: both saves
    // succeed and the file is always exactly one of the two.
    const fs::path path = dir_ / "shared.idx";
    // The two indexes differ in row count (4000 against 1000 rows of 16 floats), so any mix of
    // their bytes would match neither file exactly.
    FlatIndex a(16, 0, false), b(16, 0, false);
    a.add_batch(random_vectors(16 * 4000, 1), 4000, nullptr);
    b.add_batch(random_vectors(16 * 1000, 2), 1000, nullptr);
    const std::string bytes_a = saved(a), bytes_b = saved(b);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Even rounds race a against b. Odd rounds race a against itself.
        const Index* second = round % 2 == 0 ? static_cast<const Index*>(&b) : &a;  // also: one index twice
        // Each save writes its own uniquely named temporary file, so the two writers never share a
        // partial file. Only the final rename decides which one is left.
        std::thread other([&] { save_index(*second, path); });
        save_index(a, path);
        other.join();
        const std::string got = read_file(path);
        EXPECT_TRUE(got == bytes_a || got == bytes_b);
        // The surviving file also has to load, not just match one of the two byte strings.
        EXPECT_NE(load_index(path), nullptr);
        EXPECT_EQ(listing(), std::vector<std::string>{"shared.idx"});
    }
}

namespace {
// Installed as the fsync hook. It performs no sync, sets errno to EIO and returns -1, as a failing
// fsync(2) does.
int failing_fsync(int) {
    errno = EIO;
    return -1;
}
}  // namespace

TEST_F(IndexFiles, FailedSavesLeaveTheOldFile) {
    // Each case breaks one step after the temporary file exists; the earlier
    // file must survive byte for byte and the temporary file must be gone.
    const fs::path path = dir_ / "keep.idx";
    // The old file comes from a different first value (7.0f), so its bytes cannot be mistaken for
    // anything a broken save might produce.
    const std::string old = saved(*small_flat(7.0f));
    const auto big = std::make_unique<FlatIndex>(64, 0, false);
    big->add_batch(random_vectors(64 * 1000, 1), 1000, nullptr);  // more than one output buffer

    enum class Break { Write, Fsync, IndexSave };
    struct Case {
        const char* name;
        Break step;
    };
    FailingSave failing;
    for (const Case& c : {Case{"write fails", Break::Write}, Case{"fsync fails", Break::Fsync},
                          Case{"index save throws", Break::IndexSave}}) {
        SCOPED_TRACE(c.name);
        // Rewritten for each case so that every case starts from the same earlier content.
        write_file(path, old);
        if (c.step == Break::IndexSave) {
            EXPECT_THROW(save_index(failing, path), std::bad_alloc);
        } else if (c.step == Break::Fsync) {
            // Every fsync that save_index makes now fails with EIO. The hook is reset with nullptr
            // right after this one case.
            detail::set_fsync_for_testing(&failing_fsync);
            // The message is "failed to write" plus the temporary name, with nothing after it.
            expect_tmp_error([&] { save_index(*big, path); }, "failed to write ", path, "");
            detail::set_fsync_for_testing(nullptr);
        } else {
            // Files may not grow past 64 KiB: the write fails with EFBIG
            // (SIGXFSZ ignored), as on a full disk.
            rlimit saved_limit{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
            // With SIGXFSZ left at its default, passing RLIMIT_FSIZE would kill the process.
            // Ignoring the signal turns the overflow into a write error with errno EFBIG.
            const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = saved_limit;
            // 65536 bytes is far below the 256000 bytes of floats that the big index needs (64 ×
            // 1000 × 4), so the write fails partway through.
            small.rlim_cur = 65536;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            expect_tmp_error([&] { save_index(*big, path); }, "failed to write ", path, "");
            ::setrlimit(RLIMIT_FSIZE, &saved_limit);
            // The handler is restored after the file-size limit has been raised again.
            std::signal(SIGXFSZ, old_handler);
        }
        // The earlier file must survive byte for byte.
        EXPECT_EQ(read_file(path), old);
        // The temporary file must also be removed.
        EXPECT_EQ(listing(), std::vector<std::string>{"keep.idx"});
    }
}

TEST_F(IndexFiles, FailedRenameLeavesTheTarget) {
    // The target is a directory: the rename fails, the directory and its
    // content stay, and the temporary file is removed.
    const fs::path path = dir_ / "target";
    // rename(2) refuses to replace a directory with a regular file, so the save breaks at its last
    // step.
    fs::create_directory(path);
    write_file(path / "inside", "precious");
    // This failure arrives as std::filesystem::filesystem_error, unlike the runtime_error raised
    // by the open, write and sync steps.
    EXPECT_THROW(save_index(*small_flat(), path), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(read_file(path / "inside"), "precious");
    // The temporary file is cleaned up, so only the directory remains.
    EXPECT_EQ(listing(), std::vector<std::string>{"target"});
}

TEST_F(IndexFiles, UnloadableRefineIsRefusedBeforeWriting) {
    FlatIndex flat(2, 0, false);
    RefineIndex inner(flat, 2, false);
    RefineIndex outer(inner, 2, false);
    const fs::path path = dir_ / "nested.idx";
    write_file(path, "earlier file");
    // A stale file at the fixed temporary name also stays untouched.
    write_file(dir_ / "nested.idx.tmp", "stale temporary");  // not even opened
    // The nesting is refused before any file is created or opened, so both planted files keep
    // their content.
    expect_error<std::invalid_argument>(
        [&] { save_index(outer, path); },
        "cannot save a RefineIndex whose base is another RefineIndex: such a file cannot be loaded");
    EXPECT_EQ(read_file(path), "earlier file");
    EXPECT_EQ(read_file(dir_ / "nested.idx.tmp"), "stale temporary");
    // The inner wrapper, whose base is Flat, saves and loads normally.
    save_index(inner, path);
    // The loaded index has the RefineIndex dynamic type.
    EXPECT_NE(dynamic_cast<RefineIndex*>(load_index(path).get()), nullptr);
}

// ---- load_index ----------------------------------------------------------------

TEST_F(IndexFiles, FlatRoundTrip) {
    const fs::path path = dir_ / "flat.idx";
    FlatIndex index(6, 0, true);
    std::vector<std::int64_t> ids;
    // Custom ids run from 1000 to 1049.
    for (int i = 0; i < 50; ++i) ids.push_back(1000 + i);
    const auto rows = random_vectors(6 * 50, 2);
    index.add_batch(rows, 50, ids.data());
    const std::int64_t drop[] = {1003, 1040};
    // Removing two ids lowers size to 48, but slots stay at 50 because removed entries keep their
    // slots in the file.
    index.remove(drop);
    save_index(index, path);
    auto loaded = load_index(path);
    ASSERT_NE(dynamic_cast<FlatIndex*>(loaded.get()), nullptr);
    EXPECT_EQ(loaded->size(), 48u);
    EXPECT_EQ(loaded->slots(), 50u);
    EXPECT_TRUE(loaded->custom_ids());
    // k = 60 exceeds the live count, so every remaining row is compared for every query.
    expect_same_results(index, *loaded, rows, 60);
}

TEST_F(IndexFiles, IvfRoundTrip) {
    const std::size_t dim = 8, n = 300;
    const auto rows = random_vectors(dim * n, 3);
    // Subspace count 0 means no product quantizer. Subspace count 4 means PQ codes.
    for (const std::size_t subspaces : {std::size_t{0}, std::size_t{4}}) {
        SCOPED_TRACE(subspaces);
        IndexOptions opts;
        opts.nprobe = 7;
        opts.pq_subspaces = subspaces;
        // Sixteen centroids per subspace keep the codebook trainable on 300 rows.
        opts.pq_centroids = 16;
        auto index = make_index(IndexType::IVF, dim, opts);
        auto& ivf = dynamic_cast<IVFIndex&>(*index);
        // Trains with 10 iterations and seed 42.
        ivf.train(rows, n, 10, 42u);
        ivf.add_batch(rows, n, nullptr);
        const std::int64_t drop[] = {0, 150, 299};
        // With sequential ids these are slots 0, 150 and 299, the first, a middle one and the
        // last.
        ivf.remove(drop);
        const fs::path path = dir_ / "ivf.idx";
        save_index(ivf, path);
        // The nine header bytes are the magic, version 2 and kind 2. Flat files use kind 1 in
        // ContainerErrors.
        EXPECT_EQ(read_file(path).substr(0, 9), Bytes().header(2, 2).s);
        auto loaded = load_index(path);
        auto* back = dynamic_cast<IVFIndex*>(loaded.get());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->nprobe(), 7u);
        // 300 rows minus the 3 removed leaves 297.
        EXPECT_EQ(back->size(), n - 3);
        EXPECT_EQ(back->pq() != nullptr, subspaces != 0);
        expect_same_results(ivf, *back, std::vector<float>(rows.begin(), rows.begin() + dim * 40), 10);
    }
}

TEST_F(IndexFiles, VersionOneFile) {
    const fs::path path = dir_ / "v1.idx";
    // A version 1 flat body with dimension 1, two slots holding 5 and 3, and no id map.
    write_file(path, Bytes().header(1, 1).u64(1).u64(2).vec(std::vector<float>{5, 3}).s);
    auto index = load_index(path);
    EXPECT_EQ(index->size(), 2u);
    // For query 0, the value 3 is nearer than 5, so slot 1 comes before slot 0. The slots
    // themselves serve as ids.
    EXPECT_EQ(ids_of(index->query(std::vector<float>{0}, 2)), (std::vector<std::int64_t>{1, 0}));
}

TEST_F(IndexFiles, ContainerErrors) {
    // A valid flat body of dimension 1 with one slot holding 2 and a plain id map. Each case
    // breaks one piece of the container around it.
    const std::string flat_body = Bytes().u64(1).u64(1).vec(std::vector<float>{2}).plain_id_map(1).s;
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // Version 0 and version 6 are both refused. In a version 4 header a metric byte follows the
    // kind, and 3 is not an accepted metric.
    const Case cases[] = {
        {"empty", "", "truncated file"},
        {"short magic", "VOR", "truncated file"},
        {"wrong magic", "VORX" + Bytes().u32(2).u8(1).s + flat_body, "not a vorn index file"},
        {"no version", "VORN", "truncated file"},
        {"short version", "VORN\x02", "truncated file"},
        {"version 0", Bytes().header(0, 1).s + flat_body, "unsupported format version"},
        {"version 6", Bytes().header(6, 1).s + flat_body, "unsupported format version"},
        {"version 4, metric 3", Bytes().header(4, 1).u8(3).s + flat_body, "corrupt file: unknown metric"},
        {"no kind", Bytes().raw("VORN").u32(2).s, "truncated file"},
        {"kind 0", Bytes().header(2, 0).s + flat_body, "unknown index kind"},
        {"kind 5", Bytes().header(2, 5).s + flat_body, "unknown index kind"},
        {"flat dim 0", Bytes().header(2, 1).u64(0).u64(0).s, "corrupt file: invalid FlatIndex shape"},
        {"cut in the body", Bytes().header(2, 1).s + flat_body.substr(0, flat_body.size() - 1), "truncated file"},
    };
    const fs::path path = dir_ / "bad.idx";
    // Each case goes through all three entry points (stream, path and in-memory bytes), and all
    // three must report the same message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.bytes, std::ios::binary);
        expect_error<std::runtime_error>([&] { load_index(in); }, c.message);
        write_file(path, c.bytes);
        expect_error<std::runtime_error>([&] { load_index(path); }, c.message);
        expect_error<std::runtime_error>([&] { deserialize_index(c.bytes); }, c.message);
    }
}

TEST_F(IndexFiles, TrailingData) {
    const std::string file = saved(*small_flat()) + "X";
    std::istringstream in(file, std::ios::binary);
    // The stream loader stops right after the body and leaves the extra byte unread. Only the path
    // loader treats trailing bytes as corruption.
    auto index = load_index(in);
    EXPECT_EQ(index->size(), 2u);
    EXPECT_EQ(in.get(), 'X');  // the stream stops right after the body
    const fs::path path = dir_ / "trailing.idx";
    write_file(path, file);
    expect_error<std::runtime_error>([&] { load_index(path); }, "corrupt file: unexpected data after the index");
}

TEST_F(IndexFiles, InvalidArgumentFromABodyLoader) {
    // An IVF body whose nlist the constructor refuses: unchanged from a
    // stream, a runtime error with the corrupt-file prefix from a path.
    const std::string file = Bytes().header(2, 2).u64(4).u64(99).u64(1).u64(0).u8(0).u8(0).u64(0).u8(0).s;
    std::istringstream in(file, std::ios::binary);
    // From a stream, the constructor's std::invalid_argument passes through unchanged.
    expect_error<std::invalid_argument>([&] { load_index(in); }, "nlist must be in [100, 65535]");
    const fs::path path = dir_ / "nlist.idx";
    write_file(path, file);
    // From a path, the same failure becomes a runtime_error, with "corrupt file: " in front of the
    // constructor's text.
    expect_error<std::runtime_error>([&] { load_index(path); }, "corrupt file: nlist must be in [100, 65535]");
}

// ---- bytes in memory -------------------------------------------------------------

TEST_F(IndexFiles, SerializedBytesAreTheSavedFile) {
    const std::size_t dim = 8, n = 300;
    const auto rows = random_vectors(dim * n, 4);
    IndexOptions opts;
    opts.pq_subspaces = 4;
    opts.pq_centroids = 16;
    auto ivf = make_index(IndexType::IVF, dim, opts);
    dynamic_cast<IVFIndex&>(*ivf).train(rows, n, 10, 5u);
    // The flat index uses custom ids. The refine base uses sequential ids.
    FlatIndex flat(dim, 0, true), refine_base(dim, 0, false);
    RefineIndex refine(refine_base, 3, false);
    std::vector<std::int64_t> ids(n);
    // Custom ids are multiples of seven, from 0 to 2093.
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(7 * i);
    flat.add_batch(rows, n, ids.data());
    ivf->add_batch(rows, n, nullptr);
    refine.add_batch(rows, n, nullptr);
    // For the flat index, ids 7 and 21 are slots 1 and 3. For the sequential-id indexes they are
    // slots 7 and 21.
    const std::int64_t drop[] = {7, 21};
    for (Index* index : {static_cast<Index*>(&flat), ivf.get(), static_cast<Index*>(&refine)}) {
        SCOPED_TRACE(typeid(*index).name());
        index->remove(drop);
        const fs::path path = dir_ / "index.idx";
        save_index(*index, path);
        const std::string bytes = serialize_index(*index);
        // serialize_index must produce exactly the bytes that save_index writes to disk.
        EXPECT_EQ(bytes, read_file(path));
        auto back = deserialize_index(bytes);
        // The index comes back with the same dynamic type.
        EXPECT_EQ(typeid(*back), typeid(*index));
        EXPECT_EQ(back->size(), index->size());
        expect_same_results(*index, *back, std::vector<float>(rows.begin(), rows.begin() + dim * 30), 10);
    }

    FlatIndex flat_inner(dim, 0, false);
    RefineIndex inner(flat_inner, 2, false);
    RefineIndex outer(inner, 2, false);
    // The in-memory path refuses a nested RefineIndex with the same message that save_index uses.
    expect_error<std::invalid_argument>(
        [&] { serialize_index(outer); },
        "cannot save a RefineIndex whose base is another RefineIndex: such a file cannot be loaded");
}

TEST_F(IndexFiles, LoaderChecksWorkInMemory) {
    // Trailing bytes, an invalid argument from a body loader and a length
    // larger than the buffer fail as they do from a file: the buffer is
    // seekable, so the huge count is refused before anything is reserved.
    const std::string nlist = Bytes().header(2, 2).u64(4).u64(99).u64(1).u64(0).u8(0).u8(0).u64(0).u8(0).s;
    // A flat body announcing 2^40 slots and a 2^40-element length, with no floats following. That
    // would be 4 TiB of floats against a buffer of a few dozen bytes.
    const std::string huge = Bytes().header(2, 1).u64(1).u64(std::uint64_t{1} << 40).u64(std::uint64_t{1} << 40).s;
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"trailing byte", saved(*small_flat()) + "X", "corrupt file: unexpected data after the index"},
        {"invalid argument", nlist, "corrupt file: nlist must be in [100, 65535]"},
        {"huge vector count", huge, "truncated file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error<std::runtime_error>([&] { deserialize_index(c.bytes); }, c.message);
    }
    // An intact buffer still loads through the same entry point.
    EXPECT_EQ(deserialize_index(saved(*small_flat()))->size(), 2u);
}

TEST_F(IndexFiles, UnreadablePaths) {
    // A missing file and a directory opened as a file both fail with the same open error.
    for (const fs::path& p : {dir_ / "absent.idx", dir_}) {
        SCOPED_TRACE(p.string());
        expect_error<std::runtime_error>([&] { load_index(p); }, "cannot open " + p.string() + " for reading");
    }
}

TEST(HostileFiles, EveryCutAndByteChangeFailsCleanly) {
    // Valid Flat and Refine files, cut at every length and with every byte
    // replaced by a few values: loading either succeeds or throws one of the
    // loaders' own error types; nothing else escapes and nothing crashes
    // (run under the sanitizers as well).
    FlatIndex flat(3, 0, true);
    // Custom ids 11, 12 and 13. Removing 12 puts a deleted slot into the file.
    const std::int64_t ids[] = {11, 12, 13};
    flat.add_batch(random_vectors(9, 5), 3, ids);
    const std::int64_t drop[] = {12};
    flat.remove(drop);
    FlatIndex base(3, 0, false);
    // The refine wrapper uses custom ids over a base that uses plain ids.
    RefineIndex refine(base, 2, true);
    refine.add_batch(random_vectors(9, 6), 3, ids);
    refine.remove(drop);

    // Each input is loaded twice: through NoSeekStream and through a seekable istringstream. The
    // loader's size checks can depend on whether the stream can seek.
    const auto try_load = [](const std::string& bytes, bool pipe) {
        try {
            if (pipe) {
                tarn::testing::NoSeekStream in(bytes);
                load_index(in);
            } else {
                std::istringstream in(bytes, std::ios::binary);
                load_index(in);
            }
        } catch (const std::runtime_error&) {
        } catch (const std::invalid_argument&) {
        } catch (const std::exception& e) {
            // Any other std::exception fails the test. That includes std::length_error, which
            // derives from logic_error rather than invalid_argument.
            ADD_FAILURE() << "unexpected " << typeid(e).name() << ": " << e.what();
        }
    };
    for (const std::string& file : {saved(flat), saved(refine)}) {
        // Every proper prefix, including the empty one, must report exactly "truncated file".
        for (std::size_t cut = 0; cut < file.size(); ++cut) {
            std::istringstream in(file.substr(0, cut), std::ios::binary);
            expect_error<std::runtime_error>([&] { load_index(in); }, "truncated file");
        }
        for (std::size_t pos = 0; pos < file.size(); ++pos) {
            // Each position takes zero, one, the values on either side of the sign bit, and all
            // ones.
            for (const unsigned char value : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
                std::string bytes = file;
                bytes[pos] = static_cast<char>(value);
                try_load(bytes, false);
                try_load(bytes, true);
            }
        }
    }
}
