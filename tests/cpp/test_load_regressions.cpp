// Hostile index files: counts that claim far more data than the file holds,
// shapes whose products overflow, nested wrappers, out-of-range codes and
// slots, and non-finite payloads. Each file is loaded from a seekable stream
// and from a stream that cannot seek, while every allocation is watched: a
// file may never make the loader allocate far beyond its own size. Inputs the
// fuzzer (tests/fuzz) has found go into the same table, as hex.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "io/index_io.h"
#include "index_test_util.h"
#include "sample_files.h"

// ---- allocation watch --------------------------------------------------------
// While armed, the largest single request is recorded, and any request above
// the limit is refused with std::bad_alloc before it reaches malloc (a huge
// malloc would otherwise abort under AddressSanitizer instead of failing).

namespace {
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_limit{0};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_refused{0};

void* watched_alloc(std::size_t n) {
    if (g_armed.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
        }
        if (n > g_limit.load(std::memory_order_relaxed)) {
            g_refused.fetch_add(1);
            throw std::bad_alloc();
        }
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return watched_alloc(n); }
void* operator new[](std::size_t n) { return watched_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace tarn;
using tarn::testing::Bytes;

namespace {

// Fixed slack for chunked reads (4 MiB steps) and small tables, plus what a
// legitimate file of this size can need: the PQ distance tables hold at most
// K = 256 floats per stored centroid float.
std::size_t allocation_limit(std::size_t file_size) { return (std::size_t{16} << 20) + 256 * file_size; }

struct Armed {
    explicit Armed(std::size_t limit) {
        g_largest = 0;
        g_refused = 0;
        g_limit = limit;
        g_armed = true;
    }
    ~Armed() { g_armed = false; }
};

std::string from_hex(const char* hex) {
    std::string out;
    for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
        const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        out.push_back(static_cast<char>(nibble(p[0]) << 4 | nibble(p[1])));
    }
    return out;
}

// What a case must do. kLoads: load and pass every check on the loaded index.
// kEither: load and pass the checks, or fail with one of the loader's own
// errors (the engine's choice for a file the format allows but makes no sense).
const std::string kLoads = "<loads>";
const std::string kEither = "<loads or refused>";

struct Case {
    const char* name;
    std::string bytes;
    std::string expect;  // kLoads, kEither, or the exact std::runtime_error message
};

constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

Bytes& empty_lists(Bytes& b, std::size_t nlist) {
    for (std::size_t l = 0; l < nlist; ++l) b.u64(0).u64(0);
    return b;
}

// IVF header fields up to and including the has-codebook byte.
Bytes ivf_head(std::uint64_t dim, std::uint64_t nlist, std::uint64_t slots, bool trained, float centroid_value) {
    Bytes b;
    b.header(2, 2).u64(dim).u64(nlist).u64(1).u64(slots).u8(trained ? 1 : 0).u8(0);
    if (trained)
        b.vec(std::vector<float>(nlist * dim, centroid_value));
    else
        b.u64(0);
    return b;
}

std::vector<Case> cases() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Case> c;

    c.push_back({"empty file", "", "truncated file"});
    c.push_back({"flat rows count of 2^40 floats with none stored",
                 Bytes().header(2, 1).u64(1).u64(kTiB).u64(kTiB).s, "truncated file"});
    c.push_back({"flat shape whose product overflows", Bytes().header(2, 1).u64(kTiB).u64(kTiB).u64(0).s,
                 "corrupt file: invalid FlatIndex shape"});
    c.push_back({"id map claiming 2^40 custom ids",
                 Bytes().header(2, 1).u64(1).u64(0).u64(0).u8(1).u64(kTiB).u64(kTiB).s, "truncated file"});
    c.push_back({"id map deleted flags longer than its slot count",
                 Bytes().header(2, 1).u64(1).u64(0).u64(0).u8(0).u64(0).u64(0).u64(kTiB).s,
                 "corrupt file: vector length exceeds expected size"});
    {  // An untrained IVF header may claim any dimension; nothing may be
       // reserved for nlist x dim centroids that are not in the file.
        Bytes b = ivf_head(kTiB, 100, 0, false, 0.0f);
        b.u8(0);
        empty_lists(b, 100).plain_id_map(0);
        c.push_back({"untrained IVF of dimension 2^40", b.s, kLoads});
    }
    c.push_back({"trained IVF claiming 65535 x 2^20 centroid floats",
                 Bytes().header(2, 2).u64(1 << 20).u64(65535).u64(1).u64(0).u8(1).u8(0).u64(65535ull << 20).s,
                 "truncated file"});
    {
        Bytes b = ivf_head(1 << 30, 100, 0, false, 0.0f);
        b.u8(1).u64(1 << 30).u64(1).u64(256).u64(256ull << 30);
        c.push_back({"codebook claiming 256 x 2^30 centroid floats", b.s, "truncated file"});
    }
    {
        // dim 2^57 keeps nlist x dim in range; K x dim = 2^65 does not fit.
        Bytes b = ivf_head(std::uint64_t{1} << 57, 100, 0, false, 0.0f);
        b.u8(1).u64(std::uint64_t{1} << 57).u64(1).u64(256).u64(0);
        c.push_back({"codebook whose K x dim overflows", b.s, "corrupt file: unexpected number of centroids"});
    }
    {
        Bytes b = ivf_head(1, 100, 4294967295ull, true, 0.5f);
        b.u8(0).u64(4294967295ull);
        c.push_back({"IVF list claiming 2^32 - 1 slots with none stored", b.s, "truncated file"});
    }
    {  // A chain of wrappers is refused at the first nesting, without recursion.
        Bytes b;
        for (int i = 0; i < 10000; ++i) b.header(2, 3).u64(1).u64(0);
        c.push_back({"RefineIndex nested in RefineIndex 10000 times", b.s,
                     "corrupt file: RefineIndex base must be Flat or IVF"});
    }
    {  // K = 2 centroids, code byte 5: would index past the subspace's table.
        Bytes b = ivf_head(2, 100, 1, true, 0.25f);
        b.u8(1).u64(2).u64(1).u64(2).vec(std::vector<float>{0, 0, 1, 1});
        b.vec(std::vector<std::uint32_t>{0}).vec(std::vector<std::uint8_t>{5});
        empty_lists(b, 99).plain_id_map(1);
        c.push_back({"IVF-PQ code byte above the centroid count", b.s, kEither});
    }
    {  // Slot 0 in two lists, slot 1 in none: the totals still match.
        Bytes b = ivf_head(1, 100, 2, true, 0.0f);
        b.u8(0);
        b.vec(std::vector<std::uint32_t>{0}).vec(std::vector<float>{1.0f});
        b.vec(std::vector<std::uint32_t>{0}).vec(std::vector<float>{2.0f});
        empty_lists(b, 98).plain_id_map(2);
        c.push_back({"IVF slot stored in two lists", b.s, kEither});
    }
    c.push_back({"flat rows holding NaN and infinities",
                 Bytes().header(2, 1).u64(2).u64(3).vec(std::vector<float>{nan, 1, inf, -inf, 0, nan}).plain_id_map(3).s,
                 kLoads});
    {
        Bytes b = ivf_head(1, 100, 3, true, nan);
        b.u8(0);
        b.vec(std::vector<std::uint32_t>{0, 1, 2}).vec(std::vector<float>{nan, inf, 1.0f});
        empty_lists(b, 99).plain_id_map(3);
        c.push_back({"IVF with NaN centroids and vectors", b.s, kLoads});
    }
    {
        Bytes b = ivf_head(2, 100, 2, true, inf);
        b.u8(1).u64(2).u64(2).u64(2).vec(std::vector<float>{nan, inf, -inf, nan});
        b.vec(std::vector<std::uint32_t>{0, 1}).vec(std::vector<std::uint8_t>{0, 1, 1, 0});
        empty_lists(b, 99).plain_id_map(2);
        c.push_back({"IVF-PQ with non-finite codebook and centroids", b.s, kLoads});
    }
    {  // The base says slot 0 is deleted, the wrapper says it is live, and the
       // other way round for slot 1: as many deletions, not the same rows.
        Bytes b;
        b.header(2, 3).u64(2).u64(2);
        b.header(2, 1).u64(1).u64(2).vec(std::vector<float>{1, 2}).u8(0).u64(2).u64(0).vec(
            std::vector<std::uint8_t>{1, 0});
        b.vec(std::vector<float>{1, 2}).u8(0).u64(2).u64(0).vec(std::vector<std::uint8_t>{0, 1});
        c.push_back({"RefineIndex whose base disagrees on deletions", b.s, "corrupt file: invalid RefineIndex shape"});
    }

    {  // Version 5: the scalar quantizer follows the has-codebook byte.
       // fp16 codes of an untrained index of dimension 2^40: nothing reserved.
        Bytes b;
        b.header(5, 2).u8(0).u64(kTiB).u64(100).u64(1).u64(0).u8(0).u8(0).u64(0).u8(0).u8(2);
        empty_lists(b, 100).plain_id_map(0);
        c.push_back({"untrained IVF-FP16 of dimension 2^40", b.s, kLoads});
    }
    {
        Bytes b;
        b.header(5, 2).u8(0).u64(kTiB).u64(100).u64(1).u64(0).u8(0).u8(0).u64(0).u8(0).u8(1).u64(kTiB);
        c.push_back({"untrained IVF-SQ8 claiming 2^40 range floats", b.s,
                     "corrupt file: vector length exceeds expected size"});
    }
    {
        Bytes b;
        b.header(5, 2).u8(0).u64(1 << 20).u64(100).u64(1).u64(0).u8(0).u8(0).u64(0).u8(0).u8(1).u64(0).u64(0);
        empty_lists(b, 100).plain_id_map(0);
        c.push_back({"untrained IVF-SQ8 of dimension 2^20", b.s, kLoads});
    }
    {  // Trained sq8 of dimension 1 whose range count claims 2^40 floats.
        Bytes b;
        b.header(5, 2).u8(0).u64(1).u64(100).u64(1).u64(0).u8(1).u8(0).vec(std::vector<float>(100, 0.5f));
        b.u8(0).u8(1).u64(kTiB);
        c.push_back({"IVF-SQ8 ranges claiming 2^40 floats", b.s, "corrupt file: vector length exceeds expected size"});
    }
    {  // One sq8 entry whose list claims 2^40 code bytes.
        Bytes b;
        b.header(5, 2).u8(0).u64(1).u64(100).u64(1).u64(1).u8(1).u8(0).vec(std::vector<float>(100, 0.5f));
        b.u8(0).u8(1).vec(std::vector<float>{0.0f}).vec(std::vector<float>{1.0f});
        b.vec(std::vector<std::uint32_t>{0}).u64(kTiB);
        c.push_back({"IVF-SQ8 list claiming 2^40 code bytes", b.s, "corrupt file: vector length exceeds expected size"});
    }
    {  // fp16 halves that decode to infinities and NaN: loads, answers stay in bounds.
        Bytes b;
        b.header(5, 2).u8(0).u64(1).u64(100).u64(1).u64(3).u8(1).u8(0).vec(std::vector<float>(100, 0.5f));
        b.u8(0).u8(2);
        b.vec(std::vector<std::uint32_t>{0, 1, 2}).vec(std::vector<std::uint8_t>{0x00, 0x7C, 0x00, 0xFC, 0x01, 0x7E});
        empty_lists(b, 99).plain_id_map(3);
        c.push_back({"IVF-FP16 codes of infinities and NaN", b.s, kLoads});
    }

    // Inputs found by the fuzzer: add each crash or leak here as hex.
    struct Found {
        const char* name;
        const char* hex;
        const char* expect;
    };
    static const std::vector<Found> kFound = {
    };
    for (const Found& f : kFound) c.push_back({f.name, from_hex(f.hex), f.expect});
    return c;
}

bool is_own_load_error(const std::string& msg) {
    return msg == "truncated file" || msg == "not a vorn index file" || msg == "unsupported format version" ||
           msg == "unknown index kind" || msg.rfind("corrupt file: ", 0) == 0;
}

template <class Stream>
void check_case(const Case& c, const char* stream_kind) {
    SCOPED_TRACE(std::string(c.name) + " (" + stream_kind + ")");
    std::string problem;
    std::string error;
    bool loaded = false;
    {
        Armed armed(allocation_limit(c.bytes.size()));
        try {
            Stream in(c.bytes);
            std::unique_ptr<Index> index = load_index(in);
            loaded = true;
            problem = samples::exercise_loaded(*index, c.bytes);
        } catch (const std::exception& e) {
            error = typeid(e) == typeid(std::runtime_error) ? e.what()
                                                            : std::string(typeid(e).name()) + ": " + e.what();
        }
    }
    EXPECT_EQ(g_refused.load(), 0u) << "largest allocation " << g_largest.load() << " bytes for a file of "
                                    << c.bytes.size();
    if (c.expect == kLoads) {
        EXPECT_TRUE(loaded) << error;
        EXPECT_EQ(problem, "");
    } else if (c.expect == kEither) {
        if (loaded)
            EXPECT_EQ(problem, "");
        else
            EXPECT_TRUE(is_own_load_error(error)) << error;
    } else {
        EXPECT_FALSE(loaded);
        EXPECT_EQ(error, c.expect);
    }
}

struct StringStream : std::istringstream {
    explicit StringStream(const std::string& s) : std::istringstream(s, std::ios::binary) {}
};

TEST(LoadRegressions, HostileFilesFromSeekableStream) {
    for (const Case& c : cases()) check_case<StringStream>(c, "seekable");
}

TEST(LoadRegressions, HostileFilesFromStreamThatCannotSeek) {
    for (const Case& c : cases()) check_case<tarn::testing::NoSeekStream>(c, "no seek");
}

// A valid IVF-PQ file whose codebook has one subspace per dimension (dim
// 4096, K 256: 4 MiB of centroids) and whose per-list tables are over their
// cap: nothing a load builds may be much larger than the file. The symmetric
// table (M x K x K floats, 1 GiB here) waits until SDC scoring first asks.
TEST(LoadRegressions, IvfPqLoadStaysProportionalToTheFile) {
    constexpr std::uint64_t dim = 4096, nlist = 100, K = 256;
    Bytes b = ivf_head(dim, nlist, 0, true, 0.5f);
    b.u8(1).u64(dim).u64(dim).u64(K).vec(std::vector<float>(K * dim, 0.25f));
    empty_lists(b, nlist).plain_id_map(0);
    std::unique_ptr<Index> index;
    {
        Armed armed((std::size_t{16} << 20) + 2 * b.s.size());
        std::istringstream in(b.s);
        index = load_index(in);
    }
    EXPECT_EQ(g_refused.load(), 0u);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->dim(), dim);
}

// The watch itself: a request above the limit is refused and reported.
TEST(LoadRegressions, AllocationWatchCatchesLargeRequests) {
    {
        Armed armed(1024);
        EXPECT_THROW((void)std::vector<char>(4096), std::bad_alloc);
    }
    EXPECT_EQ(g_refused.load(), 1u);
    EXPECT_EQ(g_largest.load(), 4096u);
}

}  // namespace
