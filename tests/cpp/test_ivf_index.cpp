// IVFIndex: configuration and state rules, training and probe selection,
// insertion and removal, the four scoring modes, precomputed tables and the
// file body.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "kernels/distance.h"
#include "ivf/ivf_index.h"
#include "quant/kmeans.h"
#include "core/parallel.h"
#include "quant/pq_codebook.h"
#include "io/serialize.h"

using namespace tarn;

namespace {

constexpr std::size_t kNlist = 100;
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// Points scattered around a few random centres, so lists fill unevenly.
std::vector<float> make_data(std::size_t n, std::size_t dim, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> centre(-10.0f, 10.0f);
    std::uniform_real_distribution<float> noise(-1.5f, 1.5f);
    std::vector<float> centres(12 * dim);
    for (float& c : centres) c = centre(gen);
    std::vector<float> out(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        const float* c = centres.data() + (gen() % 12) * dim;
        for (std::size_t d = 0; d < dim; ++d) out[i * dim + d] = c[d] + noise(gen);
    }
    return out;
}

std::span<const float> row(const std::vector<float>& data, std::size_t i, std::size_t dim) {
    return std::span<const float>(data.data() + i * dim, dim);
}

template <class E, class F>
void expect_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected an exception: " << message;
    } catch (const std::exception& e) {
        EXPECT_TRUE(typeid(e) == typeid(E)) << "got " << typeid(e).name() << ": " << e.what();
        EXPECT_EQ(std::string(e.what()), message);
    }
}

void expect_same(const std::vector<Neighbor>& a, const std::vector<Neighbor>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id) << "rank " << i;
        EXPECT_EQ(a[i].distance, b[i].distance) << "rank " << i;
    }
}

void expect_same(const std::vector<std::vector<Neighbor>>& a, const std::vector<std::vector<Neighbor>>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t q = 0; q < a.size(); ++q) {
        SCOPED_TRACE("query " + std::to_string(q));
        expect_same(a[q], b[q]);
    }
}

struct Config {
    std::size_t dim = 8;
    std::size_t nprobe = 4;
    std::size_t pq_m = 0;  // 0: full vectors
    std::size_t pq_k = 16;
    bool custom = false;
};

std::unique_ptr<IVFIndex> trained_index(const Config& c, std::uint32_t seed = 7) {
    auto idx = std::make_unique<IVFIndex>(c.dim, kNlist, c.nprobe, c.custom);
    if (c.pq_m != 0) idx->enable_pq(c.pq_m, c.pq_k);
    const std::vector<float> train = make_data(1000, c.dim, seed);
    idx->train(train, 1000, 8, seed);
    return idx;
}

// What the test knows about the stored vectors, by slot.
struct Stored {
    std::vector<float> rows;
    std::vector<std::int64_t> ids;
    std::vector<bool> deleted;
};

// Adds n rows (one by one for the first few when no custom ids, else in a batch).
Stored fill(IVFIndex& idx, std::size_t n, std::uint32_t seed) {
    const std::size_t dim = idx.dim();
    Stored s;
    s.rows = make_data(n, dim, seed);
    if (idx.custom_ids()) {
        for (std::size_t i = 0; i < n; ++i) s.ids.push_back(static_cast<std::int64_t>(1000 + 3 * (n - i)));
        idx.add_batch(s.rows, n, s.ids.data());
    } else {
        const std::size_t singles = std::min<std::size_t>(n, 5);
        for (std::size_t i = 0; i < singles; ++i) idx.add(row(s.rows, i, dim));
        idx.add_batch(std::span<const float>(s.rows.data() + singles * dim, (n - singles) * dim), n - singles,
                      nullptr);
        for (std::size_t i = 0; i < n; ++i) s.ids.push_back(static_cast<std::int64_t>(i));
    }
    s.deleted.assign(n, false);
    return s;
}

void remove_every(IVFIndex& idx, Stored& s, std::size_t step) {
    std::vector<std::int64_t> gone;
    for (std::size_t i = 0; i < s.ids.size(); i += step) {
        gone.push_back(s.ids[i]);
        s.deleted[i] = true;
    }
    EXPECT_EQ(idx.remove(gone), gone.size());
}

// Exact answer over the live stored vectors: (distance, id) order.
std::vector<Neighbor> brute_force(const Stored& s, std::span<const float> q, std::size_t k) {
    const std::size_t dim = q.size();
    std::vector<Neighbor> all;
    for (std::size_t slot = 0; slot < s.ids.size(); ++slot)
        if (!s.deleted[slot])
            all.push_back(Neighbor{s.ids[slot], l2_distance_avx2(q.data(), s.rows.data() + slot * dim, dim)});
    std::sort(all.begin(), all.end(), [](const Neighbor& a, const Neighbor& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    });
    if (all.size() > k) all.resize(k);
    return all;
}

std::string saved(const IVFIndex& idx) {
    std::ostringstream out;
    idx.save(out);
    return out.str();
}

std::unique_ptr<IVFIndex> load_file(const std::string& bytes) {
    std::istringstream in(bytes);
    const detail::Header h = detail::read_header(in);
    EXPECT_EQ(h.kind, 2);
    auto idx = IVFIndex::load_body(in, h.version);
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof()) << "body not consumed exactly";
    return idx;
}

std::unique_ptr<IVFIndex> load_body(const std::string& body, std::uint32_t version = 2) {
    std::istringstream in(body);
    return IVFIndex::load_body(in, version);
}

// A body written field by field, independently of IVFIndex::save, so single
// fields can be corrupted.
struct IvfFile {
    std::uint64_t dim = 0, nlist = 0, nprobe = 1, slots = 0;
    std::uint8_t trained = 1, pq_distance = 0;
    std::vector<float> centroids;
    std::uint8_t has_codebook = 0;
    std::uint64_t cb_dim = 0, cb_m = 0, cb_k = 0;
    std::vector<float> cb_centroids;
    std::vector<std::vector<std::uint32_t>> ids;  // per list
    std::vector<std::vector<std::uint8_t>> codes;
    std::vector<std::vector<float>> vectors;
    bool with_id_map = true;
    std::uint8_t custom = 0;
    std::uint64_t map_slots = 0;
    std::vector<std::int64_t> map_ids;
    std::vector<std::uint8_t> deleted;

    std::string body() const {
        std::ostringstream out;
        using detail::write_pod;
        using detail::write_vec;
        write_pod(out, dim);
        write_pod(out, nlist);
        write_pod(out, nprobe);
        write_pod(out, slots);
        write_pod(out, trained);
        write_pod(out, pq_distance);
        write_vec(out, centroids);
        write_pod(out, has_codebook);
        if (has_codebook) {
            write_pod(out, cb_dim);
            write_pod(out, cb_m);
            write_pod(out, cb_k);
            write_vec(out, cb_centroids);
        }
        for (std::size_t l = 0; l < ids.size(); ++l) {
            write_vec(out, ids[l]);
            if (has_codebook) write_vec(out, codes[l]);
            else write_vec(out, vectors[l]);
        }
        if (with_id_map) {
            write_pod(out, custom);
            write_pod(out, map_slots);
            write_vec(out, map_ids);
            write_vec(out, deleted);
        }
        return out.str();
    }

    // Puts one entry into list l (slot = running slot count).
    void push(std::size_t l, const float* v, const std::uint8_t* code) {
        ids[l].push_back(static_cast<std::uint32_t>(slots++));
        if (has_codebook) codes[l].insert(codes[l].end(), code, code + cb_m);
        else vectors[l].insert(vectors[l].end(), v, v + dim);
        map_slots = slots;
        deleted.push_back(0);
    }
};

// A trained, empty file with the given centroids (nlist rows of dim floats).
IvfFile empty_file(std::size_t dim, std::size_t nlist, std::vector<float> centroids) {
    IvfFile f;
    f.dim = dim;
    f.nlist = nlist;
    f.centroids = std::move(centroids);
    f.ids.resize(nlist);
    f.codes.resize(nlist);
    f.vectors.resize(nlist);
    return f;
}

// Describes a live index from its accessors plus what the test knows of its ids.
IvfFile describe(const IVFIndex& idx, const Stored& s) {
    IvfFile f;
    f.dim = idx.dim();
    f.nlist = idx.nlist();
    f.nprobe = idx.nprobe();
    f.slots = idx.slots();
    f.trained = idx.trained() ? 1 : 0;
    f.pq_distance = static_cast<std::uint8_t>(idx.pq_distance());
    f.centroids = idx.centroids();
    if (const PQCodebook* pq = idx.pq()) {
        f.has_codebook = 1;
        f.cb_dim = pq->dim();
        f.cb_m = pq->num_subspaces();
        f.cb_k = pq->centroids_per_subspace();
        f.cb_centroids = pq->centroids();
    }
    f.ids.resize(f.nlist);
    f.codes.resize(f.nlist);
    f.vectors.resize(f.nlist);
    for (std::size_t l = 0; l < f.nlist; ++l) {
        if (const InvertedList* list = idx.list(static_cast<std::uint16_t>(l))) {
            f.ids[l] = list->ids;
            f.codes[l] = list->codes;
            f.vectors[l] = list->vectors;
        }
    }
    f.custom = idx.custom_ids() ? 1 : 0;
    f.map_slots = idx.slots();
    if (idx.custom_ids()) f.map_ids = s.ids;
    for (bool d : s.deleted) f.deleted.push_back(d ? 1 : 0);
    return f;
}

std::size_t first_list_with(const IvfFile& f, std::size_t min_entries) {
    for (std::size_t l = 0; l < f.ids.size(); ++l)
        if (f.ids[l].size() >= min_entries) return l;
    ADD_FAILURE() << "no list with " << min_entries << " entries";
    return 0;
}

}  // namespace

// ---- construction, configuration and state rules ------------------------------

TEST(IVFConfig, ConstructorChecksInOrder) {
    struct Case {
        std::size_t dim, nlist, nprobe;
        const char* error;  // null: accepted
    } cases[] = {
        {4, 99, 1, "nlist must be in [100, 65535]"},
        {4, 65536, 1, "nlist must be in [100, 65535]"},
        {0, 50, 1, "nlist must be in [100, 65535]"},
        {0, 100, 1, "dim must be >= 1"},
        {0, 100, 0, "dim must be >= 1"},
        {4, 100, 0, "nprobe must be in [1, nlist]"},
        {4, 100, 101, "nprobe must be in [1, nlist]"},
        {4, 100, 100, nullptr},
        {4, 65535, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dim) + "/" + std::to_string(c.nlist) + "/" + std::to_string(c.nprobe));
        if (c.error) {
            expect_error<std::invalid_argument>([&] { IVFIndex(c.dim, c.nlist, c.nprobe, false); }, c.error);
        } else {
            IVFIndex idx(c.dim, c.nlist, c.nprobe, true);
            EXPECT_EQ(idx.nlist(), c.nlist);
            EXPECT_EQ(idx.nprobe(), c.nprobe);
            EXPECT_EQ(idx.dim(), c.dim);
            EXPECT_TRUE(idx.custom_ids());
            EXPECT_FALSE(idx.trained());
            EXPECT_EQ(idx.pq(), nullptr);
            EXPECT_EQ(idx.pq_distance(), PQDistance::ADC);
            EXPECT_FALSE(idx.precomputed_tables());
            EXPECT_EQ(idx.slots(), 0u);
            EXPECT_EQ(idx.size(), 0u);
        }
    }
}

TEST(IVFConfig, SetNprobeAndEnablePqKeepStateOnRefusal) {
    IVFIndex idx(8, kNlist, 3, false);
    for (std::size_t bad : {std::size_t{0}, kNlist + 1})
        expect_error<std::invalid_argument>([&] { idx.set_nprobe(bad); }, "nprobe must be in [1, nlist]");
    EXPECT_EQ(idx.nprobe(), 3u);
    idx.set_nprobe(kNlist);
    EXPECT_EQ(idx.nprobe(), kNlist);

    idx.enable_pq(4, 16);
    idx.enable_pq(2, 32);  // the second call wins
    ASSERT_NE(idx.pq(), nullptr);
    EXPECT_EQ(idx.pq()->num_subspaces(), 2u);
    // A refused codebook leaves the previous one in place.
    expect_error<std::invalid_argument>([&] { idx.enable_pq(3, 16); }, "dim must be divisible by num_subspaces");
    expect_error<std::invalid_argument>([&] { idx.enable_pq(4, 257); },
                                        "centroids_per_subspace must be in [1, 256]");
    EXPECT_EQ(idx.pq()->num_subspaces(), 2u);
    EXPECT_EQ(idx.pq()->centroids_per_subspace(), 32u);
}

TEST(IVFConfig, StateTableRefusals) {
    const std::vector<float> v = make_data(200, 8, 3);
    const std::string not_trained = "train() has not be run yet";
    const std::string after_add = "train() cannot be called after add()";
    const std::string already = "train() has already been called";
    const std::string pq_late = "enable_pq must be called before train()/add()";

    enum class State { Untrained, TrainedEmpty, HeldData };
    struct Case {
        State state;
        const char* what;
        std::function<void(IVFIndex&)> op;
        bool invalid_argument;  // else logic_error
        std::string message;
    };
    const std::vector<Case> cases = {
        {State::Untrained, "add", [&](IVFIndex& i) { i.add(row(v, 0, 8)); }, false, not_trained},
        {State::Untrained, "add_batch", [&](IVFIndex& i) { i.add_batch(v, 3, nullptr); }, false, not_trained},
        {State::Untrained, "add_batch n=0", [&](IVFIndex& i) { i.add_batch(v, 0, nullptr); }, false, not_trained},
        {State::Untrained, "query", [&](IVFIndex& i) { i.query(row(v, 0, 8), 5); }, false, not_trained},
        {State::Untrained, "query k=0", [&](IVFIndex& i) { i.query(row(v, 0, 8), 0); }, false, not_trained},
        {State::Untrained, "query_batch", [&](IVFIndex& i) { i.query_batch(v, 4, 5); }, false, not_trained},
        {State::Untrained, "query_batch n=0", [&](IVFIndex& i) { i.query_batch(v, 0, 5); }, false, not_trained},
        {State::Untrained, "train too small", [&](IVFIndex& i) { i.train(v, kNlist - 1, 2, 1u); }, true,
         "training set must have at least nlist vectors"},
        {State::TrainedEmpty, "train", [&](IVFIndex& i) { i.train(v, 200, 2, 1u); }, false, already},
        {State::TrainedEmpty, "enable_pq", [&](IVFIndex& i) { i.enable_pq(4, 16); }, false, pq_late},
        {State::HeldData, "train", [&](IVFIndex& i) { i.train(v, 200, 2, 1u); }, false, after_add},
        {State::HeldData, "train too small", [&](IVFIndex& i) { i.train(v, 1, 2, 1u); }, false, after_add},
        {State::HeldData, "enable_pq", [&](IVFIndex& i) { i.enable_pq(4, 16); }, false, pq_late},
        {State::HeldData, "add without ids", [&](IVFIndex& i) { i.add(row(v, 0, 8)); }, true,
         "ids are required: this index was created with custom ids"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IVFIndex idx(8, kNlist, 2, c.state == State::HeldData);
        if (c.state != State::Untrained) idx.train(v, 200, 2, 5u);
        if (c.state == State::HeldData) {
            const std::int64_t ids[] = {4, 9};
            idx.add_batch(v, 2, ids);
            EXPECT_EQ(idx.remove(std::vector<std::int64_t>{4, 9}), 2u);  // all removed: still "held data"
        }
        const std::vector<float> centroids_before = idx.centroids();
        const std::size_t slots_before = idx.slots();
        if (c.invalid_argument) expect_error<std::invalid_argument>([&] { c.op(idx); }, c.message);
        else expect_error<std::logic_error>([&] { c.op(idx); }, c.message);
        EXPECT_EQ(idx.slots(), slots_before);
        EXPECT_EQ(idx.centroids(), centroids_before);
        EXPECT_EQ(idx.pq(), nullptr);
        EXPECT_EQ(idx.trained(), c.state != State::Untrained);
    }
}

// ---- training and probe selection ---------------------------------------------

TEST(IVFTrain, ExactlyNlistRowsAndSeedWiring) {
    {
        const std::vector<float> v = make_data(kNlist, 4, 11);
        IVFIndex idx(4, kNlist, 1, false);
        idx.train(v, kNlist, 3, 1u);
        EXPECT_TRUE(idx.trained());
        EXPECT_EQ(idx.centroids().size(), kNlist * 4);
    }
    // Centroids come from k-means with the seed; the codebook is trained on
    // the residuals with seed + 1, wrapping at 2^32.
    const std::size_t dim = 8, n = 600, iters = 4;
    const std::vector<float> data = make_data(n, dim, 12);
    for (std::uint32_t seed : {41u, 4294967295u}) {
        SCOPED_TRACE(seed);
        IVFIndex idx(dim, kNlist, 1, false);
        idx.enable_pq(4, 16);
        idx.train(data, n, iters, seed);

        const detail::KMeansResult km = detail::kmeans(data.data(), n, dim, dim, kNlist, iters, seed);
        EXPECT_EQ(idx.centroids(), km.centroids);
        std::vector<float> residuals(n * dim);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t d = 0; d < dim; ++d)
                residuals[i * dim + d] = data[i * dim + d] - km.centroids[km.assignments[i] * dim + d];
        PQCodebook expected(dim, 4, 16);
        expected.train(residuals, n, iters, seed == 4294967295u ? 0u : seed + 1);
        EXPECT_EQ(idx.pq()->centroids(), expected.centroids());
    }
}

TEST(IVFTrain, CodebookFailureLeavesIndexUntrainedAndRetryable) {
    const std::vector<float> data = make_data(300, 8, 13);
    IVFIndex idx(8, kNlist, 1, false);
    idx.enable_pq(2, 256);
    const std::string untrained = saved(idx);
    // The coarse k-means succeeds, the codebook's fails: nothing is kept, so
    // the index saves exactly as before and the file loads.
    expect_error<std::invalid_argument>([&] { idx.train(data, 150, 2, 1u); },
                                        "training set must have at least centroids_per_subspace_ vectors");
    EXPECT_FALSE(idx.trained());
    EXPECT_FALSE(idx.precomputed_tables());
    EXPECT_TRUE(idx.centroids().empty());
    EXPECT_EQ(saved(idx), untrained);
    EXPECT_FALSE(load_file(saved(idx))->trained());
    idx.train(data, 300, 2, 1u);
    EXPECT_TRUE(idx.trained());
    EXPECT_TRUE(idx.precomputed_tables());
}

namespace {
// dim 2, 100 lists far away from the origin except a few hand-placed ones:
// from the origin, list 50 is at 0.25, lists 3, 9 and 70 at exactly 1, list 2 at 4.
std::unique_ptr<IVFIndex> hand_placed(std::size_t nprobe) {
    std::vector<float> c(kNlist * 2);
    for (std::size_t l = 0; l < kNlist; ++l) {
        c[2 * l] = 100.0f + static_cast<float>(l);
        c[2 * l + 1] = 0.0f;
    }
    auto put = [&](std::size_t l, float x, float y) {
        c[2 * l] = x;
        c[2 * l + 1] = y;
    };
    put(50, 0.0f, 0.5f);
    put(3, 1.0f, 0.0f);
    put(9, 0.0f, 1.0f);
    put(70, -1.0f, 0.0f);
    put(2, 2.0f, 0.0f);
    IvfFile f = empty_file(2, kNlist, c);
    f.nprobe = nprobe;
    return load_body(f.body());
}

std::vector<std::pair<float, int>> as_pairs(const IVFIndex::Probe* p, std::size_t n) {
    std::vector<std::pair<float, int>> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(p[i].distance, p[i].list);
    return out;
}
}  // namespace

TEST(IVFCoarse, TiesGoToLowerListAndOrderIsFarthestFirst) {
    const float origin[2] = {0.0f, 0.0f};
    using P = std::vector<std::pair<float, int>>;
    const struct {
        std::size_t nprobe;
        P expected;
    } cases[] = {
        {1, P{{0.25f, 50}}},
        {2, P{{1.0f, 3}, {0.25f, 50}}},
        {3, P{{1.0f, 9}, {1.0f, 3}, {0.25f, 50}}},
        {4, P{{1.0f, 70}, {1.0f, 9}, {1.0f, 3}, {0.25f, 50}}},
        {5, P{{4.0f, 2}, {1.0f, 70}, {1.0f, 9}, {1.0f, 3}, {0.25f, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nprobe);
        auto idx = hand_placed(c.nprobe);
        const auto single = idx->coarse(origin);
        EXPECT_EQ(as_pairs(single.data(), single.size()), c.expected);

        // Batch: the same lists at exactly equal scores, exact distances,
        // emitted in the same order.
        const float queries[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        std::vector<IVFIndex::Probe> batch(2 * c.nprobe);
        idx->coarse_batch(queries, 2, batch.data());
        for (std::size_t q = 0; q < 2; ++q) EXPECT_EQ(as_pairs(batch.data() + q * c.nprobe, c.nprobe), c.expected);
    }
}

TEST(IVFCoarse, AllListsAndBatchAgreesWithSingle) {
    auto idx = trained_index(Config{.dim = 8, .nprobe = kNlist});
    const std::vector<float> queries = make_data(40, 8, 99);
    for (std::size_t q = 0; q < 3; ++q) {
        const auto probes = idx->coarse(row(queries, q, 8));
        ASSERT_EQ(probes.size(), kNlist);
        std::set<int> lists;
        for (std::size_t t = 0; t < probes.size(); ++t) {
            lists.insert(probes[t].list);
            EXPECT_EQ(probes[t].distance,
                      l2_distance_avx2(queries.data() + q * 8, idx->centroids().data() + probes[t].list * 8, 8));
            if (t > 0) {
                const bool decreasing = probes[t - 1].distance > probes[t].distance ||
                                        (probes[t - 1].distance == probes[t].distance &&
                                         probes[t - 1].list > probes[t].list);
                EXPECT_TRUE(decreasing) << "position " << t;
            }
        }
        EXPECT_EQ(lists.size(), kNlist);
    }

    // Batch selection (product keys, eight at a time, 100 lists leaving a
    // tail of four; streamed through a heap up to 16 probes, a whole-array
    // selection above) against the single path; a query holding a NaN has
    // only NaN keys and distances, ranked after every number, so both keep
    // the lowest lists.
    std::vector<float> mixed = queries;
    mixed[5 * 8 + 2] = std::numeric_limits<float>::quiet_NaN();
    // (distance bits, list): NaN distances compare equal to themselves.
    auto as_bits = [](const IVFIndex::Probe* p, std::size_t n) {
        std::vector<std::pair<std::uint32_t, int>> out;
        for (std::size_t i = 0; i < n; ++i) out.emplace_back(std::bit_cast<std::uint32_t>(p[i].distance), p[i].list);
        return out;
    };
    for (const std::size_t nprobe : {1u, 6u, 9u, 16u, 17u, 40u, 100u}) {
        SCOPED_TRACE(nprobe);
        idx->set_nprobe(nprobe);
        std::vector<IVFIndex::Probe> batch(40 * nprobe);
        idx->coarse_batch(mixed.data(), 40, batch.data());
        for (std::size_t q = 0; q < 40; ++q) {
            const auto single = idx->coarse(row(mixed, q, 8));
            EXPECT_EQ(as_bits(batch.data() + q * nprobe, nprobe), as_bits(single.data(), single.size()))
                << "query " << q;
        }
    }
}

// ---- insertion and removal -----------------------------------------------------

TEST(IVFAdd, ListsKeepCallOrderAndNearestAssignment) {
    auto idx = trained_index(Config{.dim = 8});
    const float* c7 = idx->centroids().data() + 7 * 8;
    std::vector<float> near7(6 * 8);
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t d = 0; d < 8; ++d) near7[i * 8 + d] = c7[d] + 1e-3f * static_cast<float>(i + d);
    idx->add_batch(std::span<const float>(near7.data(), 24), 3, nullptr);
    idx->add(row(near7, 3, 8));
    idx->add_batch(std::span<const float>(near7.data() + 32, 16), 2, nullptr);
    const InvertedList* l7 = idx->list(7);
    ASSERT_NE(l7, nullptr);
    EXPECT_EQ(l7->ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(l7->vectors, near7);
    EXPECT_TRUE(l7->codes.empty());
    std::size_t existing = 0;
    for (std::size_t l = 0; l < kNlist; ++l) existing += idx->list(static_cast<std::uint16_t>(l)) != nullptr;
    EXPECT_EQ(existing, 1u);  // lists come into being with their first entry

    // Every slot sits once in the list it was assigned to: by the exact
    // kernel for single adds (the first 5 rows), by the batch assignment else.
    Stored s = fill(*idx, 300, 21);
    std::map<std::uint32_t, std::size_t> where;
    for (std::size_t l = 0; l < kNlist; ++l)
        if (const InvertedList* list = idx->list(static_cast<std::uint16_t>(l)))
            for (std::uint32_t slot : list->ids) EXPECT_TRUE(where.emplace(slot, l).second);
    ASSERT_EQ(where.size(), 306u);
    std::vector<std::uint32_t> batch_assign(295);
    detail::assign_nearest(s.rows.data() + 5 * 8, 295, 8, idx->centroids().data(), kNlist, 8, batch_assign.data());
    for (std::size_t i = 0; i < 300; ++i) {
        const std::size_t want = i < 5 ? detail::nearest_centroid(s.rows.data() + i * 8, idx->centroids().data(),
                                                                  kNlist, 8)
                                       : batch_assign[i - 5];
        EXPECT_EQ(where[static_cast<std::uint32_t>(6 + i)], want) << "row " << i;
    }
}

TEST(IVFAdd, PqListsHoldResidualCodes) {
    auto idx = trained_index(Config{.dim = 8, .pq_m = 4});
    const Stored s = fill(*idx, 200, 22);
    std::size_t seen = 0;
    for (std::size_t l = 0; l < kNlist; ++l) {
        const InvertedList* list = idx->list(static_cast<std::uint16_t>(l));
        if (!list) continue;
        EXPECT_TRUE(list->vectors.empty());
        ASSERT_EQ(list->codes.size(), list->ids.size() * 4);
        for (std::size_t e = 0; e < list->ids.size(); ++e, ++seen) {
            const float* v = s.rows.data() + list->ids[e] * 8;
            std::vector<float> residual(8);
            for (std::size_t d = 0; d < 8; ++d) residual[d] = v[d] - idx->centroids()[l * 8 + d];
            const auto code = idx->pq()->encode(residual);
            EXPECT_TRUE(std::equal(code.begin(), code.end(), list->codes.begin() + e * 4)) << "slot " << list->ids[e];
        }
    }
    EXPECT_EQ(seen, 200u);
}

// A batch coded in blocks over any number of threads stores, for every row,
// the list assign_nearest picks and the code encode gives its residual,
// rows on coarse centroids, huge rows (their squares overflow) and rows
// with NaN or infinite coordinates included.
TEST(IVFAdd, BatchCodesMatchEncodeAtEveryThreadCount) {
    const std::size_t dim = 8, M = 4;
    auto idx = trained_index(Config{.dim = dim, .pq_m = M});
    const std::size_t n = 700;
    std::vector<float> rows = make_data(n, dim, 31);
    const float kInf = std::numeric_limits<float>::infinity();
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 3e19f};
    for (std::size_t i = 0; i < n; i += 9) rows[i * dim + i % dim] = odd[(i / 9) % 4];
    for (std::size_t i = 4; i < n; i += 11)
        std::copy_n(idx->centroids().data() + (i % kNlist) * dim, dim, rows.data() + i * dim);
    std::vector<std::uint32_t> assign(n);
    detail::assign_nearest(rows.data(), n, dim, idx->centroids().data(), kNlist, dim, assign.data());

    // list -> (slots, codes) after one batch add at the given thread count.
    using Lists = std::map<std::size_t, std::pair<std::vector<std::uint32_t>, std::vector<std::uint8_t>>>;
    const auto add_all = [&](std::size_t threads) {
        set_num_threads(threads);
        auto fresh = trained_index(Config{.dim = dim, .pq_m = M});
        fresh->add_batch(rows, n, nullptr);
        set_num_threads(0);
        Lists lists;
        for (std::size_t l = 0; l < kNlist; ++l)
            if (const InvertedList* list = fresh->list(static_cast<std::uint16_t>(l))) lists[l] = {list->ids, list->codes};
        return lists;
    };
    const Lists one = add_all(1);
    std::size_t seen = 0;
    for (const auto& [l, entry] : one) {
        const auto& [slots, codes] = entry;
        for (std::size_t e = 0; e < slots.size(); ++e, ++seen) {
            const std::uint32_t slot = slots[e];
            EXPECT_EQ(assign[slot], l) << "slot " << slot;
            std::vector<float> residual(dim);
            detail::residual(rows.data() + slot * dim, idx->centroids().data() + l * dim, dim, residual.data());
            const auto code = idx->pq()->encode(residual);
            EXPECT_TRUE(std::equal(code.begin(), code.end(), codes.begin() + e * M)) << "slot " << slot;
        }
    }
    EXPECT_EQ(seen, n);
    for (const std::size_t threads : {2u, 3u, 8u}) EXPECT_EQ(add_all(threads), one) << threads << " threads";
}

TEST(IVFAdd, RefusedBatchChangesNothing) {
    auto idx = trained_index(Config{.dim = 8, .pq_m = 4, .custom = true});
    const std::vector<float> v = make_data(60, 8, 23);
    std::vector<std::int64_t> ids(40);
    for (std::size_t i = 0; i < 40; ++i) ids[i] = static_cast<std::int64_t>(i);
    idx->add_batch(v, 40, ids.data());

    auto snapshot = [&] {
        std::vector<std::size_t> s{idx->slots(), idx->size()};
        for (std::size_t l = 0; l < kNlist; ++l) {
            const InvertedList* list = idx->list(static_cast<std::uint16_t>(l));
            s.push_back(list ? list->ids.size() + 1 : 0);
            s.push_back(list ? list->codes.size() : 0);
        }
        return s;
    };
    const auto before = snapshot();
    struct Case {
        std::vector<std::int64_t> ids;
        std::string message;
    } cases[] = {
        {{200, 201, -1}, "ids must be >= 0, got -1"},
        {{300, 301, 300}, "duplicate id 300 in this batch"},
        {{400, 5}, "id 5 is already in the index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_error<std::invalid_argument>(
            [&] { idx->add_batch(std::span<const float>(v.data() + 40 * 8, c.ids.size() * 8), c.ids.size(), c.ids.data()); },
            c.message);
        EXPECT_EQ(snapshot(), before);
    }
    expect_error<std::invalid_argument>([&] { idx->add_batch(v, 3, nullptr); },
                                        "ids are required: this index was created with custom ids");
    expect_error<std::invalid_argument>([&] { idx->add_batch(v, 0, nullptr); },
                                        "ids are required: this index was created with custom ids");
    EXPECT_EQ(snapshot(), before);

    // A failure while encoding (a worker that cannot start) issues no slot either.
    set_num_threads(2);
    detail::set_thread_start_hook([] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
    const std::int64_t more[] = {500, 501, 502, 503};
    EXPECT_THROW(idx->add_batch(std::span<const float>(v.data() + 40 * 8, 32), 4, more), std::system_error);
    detail::set_thread_start_hook(nullptr);
    set_num_threads(0);
    EXPECT_EQ(snapshot(), before);
    idx->add_batch(std::span<const float>(v.data() + 40 * 8, 32), 4, more);
    EXPECT_EQ(idx->slots(), 44u);
}

TEST(IVFRemove, CountsOnceAndKeepsEntries) {
    auto idx = trained_index(Config{.dim = 8});
    Stored s = fill(*idx, 50, 24);
    EXPECT_EQ(idx->remove(std::vector<std::int64_t>{7, 7, 999, -1}), 1u);
    EXPECT_EQ(idx->remove(std::vector<std::int64_t>{7}), 0u);
    EXPECT_EQ(idx->size(), 49u);
    EXPECT_EQ(idx->slots(), 50u);
    std::size_t entries = 0;
    for (std::size_t l = 0; l < kNlist; ++l)
        if (const InvertedList* list = idx->list(static_cast<std::uint16_t>(l))) entries += list->ids.size();
    EXPECT_EQ(entries, 50u);
}

// ---- search ------------------------------------------------------------------

TEST(IVFSearch, FlatWithAllListsIsExact) {
    for (bool custom : {false, true}) {
        SCOPED_TRACE(custom ? "custom ids" : "sequential ids");
        auto idx = trained_index(Config{.dim = 12, .nprobe = kNlist, .custom = custom});
        Stored s = fill(*idx, 800, 31);
        remove_every(*idx, s, 3);
        const std::vector<float> queries = make_data(30, 12, 32);
        for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{64}}) {
            const auto batch = idx->query_batch(queries, 30, k);
            for (std::size_t q = 0; q < 30; ++q) {
                const auto want = brute_force(s, row(queries, q, 12), k);
                SCOPED_TRACE("k " + std::to_string(k) + " query " + std::to_string(q));
                expect_same(idx->query(row(queries, q, 12), k), want);
                expect_same(batch[q], want);
            }
        }
    }
}

TEST(IVFSearch, KZeroHugeKAndDeletedEntries) {
    auto idx = trained_index(Config{.dim = 8, .nprobe = kNlist, .custom = true});
    Stored s = fill(*idx, 300, 33);
    remove_every(*idx, s, 2);
    const std::vector<float> q = make_data(5, 8, 34);

    EXPECT_TRUE(idx->query(row(q, 0, 8), 0).empty());
    const auto none = idx->query_batch(q, 5, 0);
    ASSERT_EQ(none.size(), 5u);
    for (const auto& r : none) EXPECT_TRUE(r.empty());
    EXPECT_TRUE(idx->query_batch(q, 0, 3).empty());
    const auto probes = idx->coarse(row(q, 0, 8));
    EXPECT_TRUE(idx->scan(row(q, 0, 8), probes, 0).empty());

    // k far above the index size answers with every live vector.
    const auto all = idx->query(row(q, 0, 8), kHuge);
    EXPECT_EQ(all.size(), idx->size());
    expect_same(all, brute_force(s, row(q, 0, 8), kHuge));
    const auto all_batch = idx->query_batch(q, 5, kHuge);
    for (std::size_t i = 0; i < 5; ++i) expect_same(all_batch[i], brute_force(s, row(q, i, 8), kHuge));

    std::set<std::int64_t> removed;
    for (std::size_t i = 0; i < s.ids.size(); ++i)
        if (s.deleted[i]) removed.insert(s.ids[i]);
    for (const auto& n : all) EXPECT_EQ(removed.count(n.id), 0u);

    // A removed id added again comes back only with its new vector.
    const std::int64_t back = s.ids[0];
    const std::vector<float> fresh(8, 50.0f);
    idx->add_batch(fresh, 1, &back);
    auto r = idx->query(fresh, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, back);
    EXPECT_EQ(r[0].distance, 0.0f);
    std::size_t hits = 0;
    for (const auto& n : idx->query(row(s.rows, 0, 8), kHuge)) hits += n.id == back;
    EXPECT_EQ(hits, 1u);

    // Every vector of the probed lists removed: empty result.
    std::vector<std::int64_t> everything(s.ids.begin(), s.ids.end());
    idx->remove(everything);
    EXPECT_TRUE(idx->query(row(q, 1, 8), 10).empty());
}

TEST(IVFSearch, EqualDistancesOrderedById) {
    IVFIndex idx(4, kNlist, kNlist, true);
    idx.train(make_data(200, 4, 35), 200, 3, 1u);
    const std::vector<float> same(8 * 4, 0.5f);
    const std::int64_t ids[] = {70, 30, 90, 10, 50, 20, 80, 40};
    idx.add_batch(same, 8, ids);
    const auto r = idx.query(std::vector<float>(4, 0.0f), 8);
    ASSERT_EQ(r.size(), 8u);
    const std::int64_t expected[] = {10, 20, 30, 40, 50, 70, 80, 90};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(r[i].id, expected[i]);
        EXPECT_EQ(r[i].distance, 1.0f);
    }
}

namespace {
// Expected scan of one list, scored from the codebook's own tables.
std::vector<Neighbor> expected_list_scan(const IVFIndex& idx, std::span<const float> q, std::uint16_t l,
                                         float probe_distance) {
    const PQCodebook& pq = *idx.pq();
    const std::size_t M = pq.num_subspaces(), K = pq.centroids_per_subspace(), dim = idx.dim();
    const InvertedList& list = *idx.list(l);
    std::vector<float> residual(dim);
    for (std::size_t d = 0; d < dim; ++d) residual[d] = q[d] - idx.centroids()[l * dim + d];
    std::vector<float> table(M * K);
    const bool precomputed = idx.pq_distance() == PQDistance::ADC && idx.precomputed_tables();
    if (precomputed) {
        std::vector<float> inner(M * K);
        pq.compute_inner_table(q, inner);
        for (std::size_t j = 0; j < M * K; ++j) table[j] = inner[j] + idx.precomputed()[l * M * K + j];
        for (std::size_t j = 0; j < K; ++j) table[j] += probe_distance;
    } else {
        pq.compute_adc_table(residual, table);
    }
    const auto qcode = pq.encode(residual);
    std::vector<Neighbor> out;
    for (std::size_t e = 0; e < list.ids.size(); ++e) {
        std::span<const std::uint8_t> code(list.codes.data() + e * M, M);
        float d = 0.0f;
        if (idx.pq_distance() == PQDistance::SDC) {
            d = pq.distance_sdc(qcode, code);
        } else {
            for (std::size_t s = 0; s < M; ++s) d += table[s * K + code[s]];
        }
        out.push_back(Neighbor{static_cast<std::int64_t>(list.ids[e]), d});
    }
    std::sort(out.begin(), out.end(), [](const Neighbor& a, const Neighbor& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    });
    return out;
}
}  // namespace

TEST(IVFSearch, EachPqModeScoresEveryCodeExactly) {
    auto idx = trained_index(Config{.dim = 8, .nprobe = 1, .pq_m = 4, .pq_k = 16});
    fill(*idx, 700, 36);
    const std::vector<float> q = make_data(3, 8, 37);
    std::set<std::size_t> remainders;  // list lengths mod 4 covered
    for (PQDistance mode : {PQDistance::ADC, PQDistance::SDC}) {
        for (bool tables : {true, false}) {
            idx->set_pq_distance(mode);
            idx->set_precomputed_tables(tables);
            ASSERT_EQ(idx->precomputed_tables(), tables);
            for (std::size_t l = 0; l < kNlist; ++l) {
                const InvertedList* list = idx->list(static_cast<std::uint16_t>(l));
                if (!list) continue;
                remainders.insert(list->ids.size() % 4);
                for (std::size_t i = 0; i < 3; ++i) {
                    const float pd = l2_distance_avx2(q.data() + i * 8, idx->centroids().data() + l * 8, 8);
                    const IVFIndex::Probe probe{pd, static_cast<std::uint16_t>(l)};
                    const auto got = idx->scan(row(q, i, 8), std::span<const IVFIndex::Probe>(&probe, 1), kHuge);
                    SCOPED_TRACE("list " + std::to_string(l) + " mode " + std::to_string(int(mode)) +
                                 (tables ? " tables" : " plain"));
                    expect_same(got, expected_list_scan(*idx, row(q, i, 8), static_cast<std::uint16_t>(l), pd));
                }
            }
        }
    }
    EXPECT_EQ(remainders.size(), 4u);
}

TEST(IVFSearch, PrecomputedMatchesPlainAdcAndSdcSwitchesBack) {
    auto idx = trained_index(Config{.dim = 16, .nprobe = 6, .pq_m = 8, .pq_k = 32});
    fill(*idx, 1500, 38);
    const std::vector<float> q = make_data(25, 16, 39);
    ASSERT_TRUE(idx->precomputed_tables());

    const auto with_tables = idx->query_batch(q, 25, kHuge);
    idx->set_precomputed_tables(false);
    const auto plain = idx->query_batch(q, 25, kHuge);
    idx->set_precomputed_tables(true);
    for (std::size_t i = 0; i < 25; ++i) {
        ASSERT_EQ(with_tables[i].size(), plain[i].size());
        std::map<std::int64_t, float> a, b;
        for (const auto& n : with_tables[i]) a[n.id] = n.distance;
        for (const auto& n : plain[i]) b[n.id] = n.distance;
        ASSERT_EQ(a.size(), b.size());
        for (const auto& [id, d] : a) {
            ASSERT_EQ(b.count(id), 1u);
            EXPECT_NEAR(d, b[id], 1e-4f * std::max(1.0f, std::abs(d)));
        }
    }

    const auto adc = idx->query_batch(q, 25, 10);
    idx->set_pq_distance(PQDistance::SDC);
    EXPECT_TRUE(idx->precomputed_tables());
    const auto sdc = idx->query_batch(q, 25, 10);
    bool differs = false;
    for (std::size_t i = 0; i < 25; ++i)
        for (std::size_t r = 0; r < std::min(adc[i].size(), sdc[i].size()); ++r)
            differs |= adc[i][r].distance != sdc[i][r].distance;
    EXPECT_TRUE(differs);
    idx->set_pq_distance(PQDistance::ADC);
    expect_same(idx->query_batch(q, 25, 10), adc);
}

// The batch path picks lists through BLAS scores and scans list by list (each
// list once for all the queries that probe it: vectors with the four-query
// kernel, codes with the multi-query gather kernel against each query's own
// table, or in plain ADC eight queries' interleaved tables at once); per
// query it must still answer exactly like query(), ties at the pruning
// threshold included.
// Stored data: clustered, small-integer lattice points (ties everywhere) and
// clusters with NaN and infinite rows; batches of 1, 2 and 60 queries (one or
// two queries per list, and many); several thread counts; deleted entries.
// Code lists are transposed 16 entries by 16 subspaces at a time, the rest
// one byte at a time: M 16 and 24 with lists of over 16 and over 32 entries
// take both ways.
TEST(IVFSearch, BatchEqualsSingleInEveryMode) {
    struct Mode {
        const char* name;
        Config config;
        PQDistance distance;
        bool tables;
        // Trained on the clusters the data is drawn from (seed 40), or on others.
        std::uint32_t train_seed = 7;
    } modes[] = {
        {"flat", Config{.dim = 8, .nprobe = 5}, PQDistance::ADC, true},
        {"flat custom ids", Config{.dim = 8, .nprobe = 5, .custom = true}, PQDistance::ADC, true},
        // One probe: each list scored and selected in one pass.
        {"flat nprobe 1", Config{.dim = 8, .nprobe = 1}, PQDistance::ADC, true},
        {"flat nprobe 1 custom ids", Config{.dim = 8, .nprobe = 1, .custom = true}, PQDistance::ADC, true},
        {"adc precomputed", Config{.dim = 8, .nprobe = 5, .pq_m = 4}, PQDistance::ADC, true},
        {"adc plain", Config{.dim = 8, .nprobe = 5, .pq_m = 4}, PQDistance::ADC, false},
        {"adc plain m8 custom ids", Config{.dim = 8, .nprobe = 5, .pq_m = 8, .custom = true}, PQDistance::ADC, false},
        {"sdc", Config{.dim = 8, .nprobe = 5, .pq_m = 2, .custom = true}, PQDistance::SDC, true},
        {"sdc m4 plain", Config{.dim = 8, .nprobe = 5, .pq_m = 4}, PQDistance::SDC, false},
        {"adc precomputed m16", Config{.dim = 32, .nprobe = 5, .pq_m = 16}, PQDistance::ADC, true, 40},
        {"adc plain m24 k256", Config{.dim = 48, .nprobe = 5, .pq_m = 24, .pq_k = 256}, PQDistance::ADC, false, 40},
        // Eight interleaved tables are built four codewords at a time: K 10
        // leaves two one at a time.
        {"adc plain k10", Config{.dim = 12, .nprobe = 5, .pq_m = 3, .pq_k = 10}, PQDistance::ADC, false},
        // Precomputed tables are interleaved eight codewords at a time: K 10
        // leaves two one at a time.
        {"adc precomputed k10", Config{.dim = 12, .nprobe = 5, .pq_m = 3, .pq_k = 10}, PQDistance::ADC, true},
        {"sdc m16", Config{.dim = 16, .nprobe = 5, .pq_m = 16}, PQDistance::SDC, false, 40},
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Data {
        const char* name;
        std::function<std::vector<float>(std::size_t n, std::size_t dim)> rows;
    } datasets[] = {
        {"clusters", [](std::size_t n, std::size_t dim) { return make_data(n, dim, 40); }},
        {"lattice", [](std::size_t n, std::size_t dim) {
             std::mt19937 gen(3);
             std::vector<float> v(n * dim);
             for (float& x : v) x = static_cast<float>(gen() % 3) * 4.0f - 4.0f;
             return v;
         }},
        {"nan and inf rows", [nan, inf](std::size_t n, std::size_t dim) {
             std::vector<float> v = make_data(n, dim, 40);
             for (std::size_t r = 3; r < n; r += 97) v[r * dim + r % dim] = r % 2 ? nan : inf;
             return v;
         }},
    };
    const std::size_t n = 900;
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        std::size_t mode_longest = 0;  // over the data sets: the lattice's lists reach past 32
        std::set<int> sharing_kinds;
        for (const Data& data : datasets) {
            SCOPED_TRACE(data.name);
            auto idx = trained_index(m.config, m.train_seed);
            const std::size_t dim = m.config.dim;
            // The last 60 rows are the queries, drawn like the data.
            std::vector<float> rows = data.rows(n + 60, dim);
            const std::vector<float> q(rows.begin() + n * dim, rows.end());
            rows.resize(n * dim);
            std::vector<std::int64_t> ids;
            for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::int64_t>(5000 - 3 * i));
            idx->add_batch(rows, n, m.config.custom ? ids.data() : nullptr);
            // Code lists are scored eight entries per step: every remainder
            // of a list's length must occur.
            std::set<std::size_t> remainders;
            std::size_t longest = 0;
            for (std::size_t l = 0; l < kNlist; ++l)
                if (const InvertedList* list = idx->list(static_cast<std::uint16_t>(l))) {
                    remainders.insert(list->ids.size() % 8);
                    longest = std::max(longest, list->ids.size());
                }
            ASSERT_EQ(remainders.size(), 8u);
            ASSERT_GT(longest, 16u);
            mode_longest = std::max(mode_longest, longest);
            std::vector<std::int64_t> drop;
            for (std::size_t i = 0; i < n; i += 5) drop.push_back(m.config.custom ? ids[i] : static_cast<std::int64_t>(i));
            idx->remove(drop);
            idx->set_pq_distance(m.distance);
            idx->set_precomputed_tables(m.tables);
            // The batch path must have picked the same lists, in the same
            // order, for its answers to be comparable bit for bit.
            const std::size_t P = m.config.nprobe;
            std::vector<IVFIndex::Probe> probes(60 * P);
            idx->coarse_batch(q.data(), 60, probes.data());
            std::map<int, std::size_t> per_list;
            for (std::size_t i = 0; i < 60; ++i) {
                const auto single = idx->coarse(row(q, i, dim));
                ASSERT_EQ(as_pairs(probes.data() + i * P, P), as_pairs(single.data(), single.size())) << "query " << i;
                for (std::size_t t = 0; t < P; ++t) ++per_list[probes[i * P + t].list];
            }
            // Lists probed by one query, by two, and by four plus a rest
            // (the four-query step and the one-query step on the same list).
            if (P == 1) {
                std::set<std::size_t> sharing;
                for (const auto& [l, c] : per_list) sharing.insert(c > 4 && c % 4 != 0 ? 5 : c);
                EXPECT_TRUE(sharing.count(1) && sharing.count(2) && sharing.count(5));
            }
            // ADC, plain or precomputed, scores a list's pairs eight at a
            // time, a last group of four to seven in padded lanes, and a rest
            // of one to three pairs two and one at a time: lists probed by
            // under four pairs, by four to seven, by eight or more with a rest
            // under four, and with a padded group after a full one (over the
            // data sets).
            for (const auto& [l, c] : per_list) sharing_kinds.insert(c < 4 ? 0 : c < 8 ? 1 : c % 8 < 4 ? 2 : 3);
            for (const std::size_t threads : {1u, 2u, 5u}) {
                set_num_threads(threads);
                for (const std::size_t nq : {1u, 2u, 60u}) {
                    for (const std::size_t k : {1u, 7u, 40u}) {
                        SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(nq) + " queries, k " +
                                     std::to_string(k));
                        const auto batch = idx->query_batch(q, nq, k);
                        for (std::size_t i = 0; i < nq; ++i) {
                            SCOPED_TRACE(i);
                            expect_same(batch[i], idx->query(row(q, i, dim), k));
                        }
                    }
                }
            }
            set_num_threads(0);
        }
        EXPECT_GT(mode_longest, 32u);
        if (m.config.pq_m != 0 && m.distance == PQDistance::ADC) EXPECT_EQ(sharing_kinds.size(), 4u);
    }
}

TEST(IVFSearch, BlockSize) {
    EXPECT_EQ(IVFIndex::query_block_size(100), 1024u);
    EXPECT_EQ(IVFIndex::query_block_size(8192), 1024u);
    EXPECT_EQ(IVFIndex::query_block_size(8193), 1023u);
    EXPECT_EQ(IVFIndex::query_block_size(65535), 128u);
}

TEST(IVFSearch, BatchAcrossSeveralBlocks) {
    // 65535 lists: blocks of 128 queries, so 300 queries take three blocks.
    // Four lists sit near the data and every other centroid far away (squared
    // distance >= 5929 against <= 625), so nprobe = 4 finds every vector.
    const std::size_t nlist = 65535, dim = 4, n = 400, nq = 300;
    std::mt19937 gen(42);
    std::uniform_real_distribution<float> far(50.0f, 100.0f);
    std::vector<float> centroids(nlist * dim);
    for (float& c : centroids) c = far(gen);
    const std::size_t near[4] = {5, 1000, 30000, 65534};
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t d = 0; d < dim; ++d) centroids[near[j] * dim + d] = d == j ? 1.0f : -1.0f;
    IvfFile f = empty_file(dim, nlist, centroids);
    f.nprobe = 4;
    Stored s;
    s.rows = make_data(n, dim, 43);
    for (std::size_t i = 0; i < n; ++i) {
        f.push(near[i % 4], s.rows.data() + i * dim, nullptr);
        s.ids.push_back(static_cast<std::int64_t>(i));
        s.deleted.push_back(false);
    }
    auto idx = load_body(f.body());
    const std::vector<float> q = make_data(nq, dim, 44);
    const auto batch = idx->query_batch(q, nq, 5);
    ASSERT_EQ(batch.size(), nq);
    for (std::size_t i = 0; i < nq; ++i) {
        SCOPED_TRACE(i);
        expect_same(batch[i], brute_force(s, row(q, i, dim), 5));
        expect_same(batch[i], idx->query(row(q, i, dim), 5));
    }
}

TEST(IVFSearch, OneProbeBatchOverFilledAndEmptyLists) {
    // Only list 3 (at (1, 0)) receives entries; queries near list 50 (at
    // (0, 0.5)) probe a list that never received one and find nothing. Five
    // queries share list 3: one four-query step and one single query, two of
    // them with a filter.
    auto idx = hand_placed(1);
    std::vector<float> rows;
    for (int i = 0; i < 12; ++i) {
        rows.push_back(1.0f + 0.01f * static_cast<float>(i % 5));
        rows.push_back(0.01f * static_cast<float>(i % 3));  // equal rows: ties by id
    }
    idx->add_batch(rows, 12, nullptr);
    ASSERT_EQ(idx->list(3)->ids.size(), 12u);
    idx->remove(std::vector<std::int64_t>{4, 9});
    const std::vector<float> q = {1.0f, 0.0f, 0.0f, 0.5f, 1.02f, 0.01f, 0.9f, 0.0f, 0.0f, 0.4f, 1.0f, 0.02f, 1.01f, 0.0f};
    const std::size_t nq = q.size() / 2;
    const SlotFilter odd = idx->slot_filter(std::vector<std::int64_t>{1, 3, 5, 7, 11}, false);
    const SlotFilter* filters[] = {nullptr, nullptr, &odd, nullptr, nullptr, nullptr, &odd};
    for (const std::size_t threads : {1u, 2u, 5u}) {
        set_num_threads(threads);
        SCOPED_TRACE(threads);
        const auto batch = idx->query_batch(q, nq, 4);
        const auto filtered = idx->query_batch_filtered(q, nq, 4, filters);
        for (std::size_t i = 0; i < nq; ++i) {
            SCOPED_TRACE(i);
            const bool empty_list = i == 1 || i == 4;
            EXPECT_EQ(batch[i].empty(), empty_list);
            expect_same(batch[i], idx->query(row(q, i, 2), 4));
            expect_same(filtered[i], filters[i] ? idx->query_filtered(row(q, i, 2), 4, *filters[i])
                                                : idx->query(row(q, i, 2), 4));
        }
        EXPECT_EQ(filtered[2].size(), 4u);
        for (const Neighbor& nb : filtered[2]) EXPECT_EQ(nb.id % 2, 1);
    }
    set_num_threads(0);
}

TEST(IVFSearch, PqBatchAcrossSeveralChunks) {
    // 256 subspaces of 256 codewords: 64 Ki floats (256 KiB) of inner table
    // per query. In precomputed mode a batch of 300 at nprobe 3 takes chunks
    // of 127 queries (32 MiB of tables and runs), at nprobe 20 fifteen
    // chunks of 20 (4 pairs per list; the tables of only 4 queries fit
    // 1 MiB); one chunk in the other modes. Each query must answer like
    // query() whichever chunk, and place in it, it falls in.
    const std::size_t dim = 256, n = 600, nq = 300;
    ASSERT_EQ(IVFIndex::chunk_queries(65536, kNlist, 3), 133u);
    ASSERT_EQ(IVFIndex::chunk_queries(65536, kNlist, 20), 20u);
    auto idx = std::make_unique<IVFIndex>(dim, kNlist, 3, false);
    idx->enable_pq(256, 256);
    const std::vector<float> rows = make_data(n, dim, 45);
    idx->train(rows, n, 2, 46);
    idx->add_batch(rows, n, nullptr);
    const std::vector<float> q = make_data(nq, dim, 47);
    for (const std::size_t nprobe : {3u, 20u}) {
        idx->set_nprobe(nprobe);
        for (const auto& [mode, tables] : {std::pair{PQDistance::ADC, true}, std::pair{PQDistance::ADC, false},
                                           std::pair{PQDistance::SDC, true}}) {
            SCOPED_TRACE(std::to_string(nprobe) + " probes, " + std::to_string(int(mode)) +
                         (tables ? " tables" : " plain"));
            idx->set_pq_distance(mode);
            idx->set_precomputed_tables(tables);
            ASSERT_EQ(idx->precomputed_tables(), tables);
            const auto batch = idx->query_batch(q, nq, 6);
            for (std::size_t i = 0; i < nq; ++i) {
                SCOPED_TRACE(i);
                ASSERT_FALSE(batch[i].empty());
                expect_same(batch[i], idx->query(row(q, i, dim), 6));
            }
        }
    }
}

// ---- precomputed tables ------------------------------------------------------

TEST(IVFPrecomputed, BuiltFromListTermsAndRebuiltIdentically) {
    IVFIndex idx(8, kNlist, 2, false);
    idx.enable_pq(4, 16);
    idx.set_precomputed_tables(true);
    EXPECT_FALSE(idx.precomputed_tables());  // untrained: nothing to build
    idx.train(make_data(800, 8, 45), 800, 4, 3u);
    ASSERT_TRUE(idx.precomputed_tables());
    const std::vector<float> first = idx.precomputed();
    ASSERT_EQ(first.size(), kNlist * 4 * 16);
    std::vector<float> term(64);
    for (std::size_t l = 0; l < kNlist; ++l) {
        idx.pq()->compute_list_term(std::span<const float>(idx.centroids().data() + l * 8, 8), term);
        EXPECT_TRUE(std::equal(term.begin(), term.end(), first.begin() + l * 64)) << "list " << l;
    }
    idx.set_precomputed_tables(true);
    EXPECT_EQ(idx.precomputed(), first);
    idx.set_precomputed_tables(false);
    EXPECT_FALSE(idx.precomputed_tables());
    EXPECT_EQ(idx.precomputed().capacity(), 0u);
    fill(idx, 50, 46);  // adding does not bring them back
    EXPECT_FALSE(idx.precomputed_tables());
    idx.set_precomputed_tables(true);
    EXPECT_EQ(idx.precomputed(), first);

    // Not wanted before training: absent afterwards.
    IVFIndex off(8, kNlist, 2, false);
    off.enable_pq(4, 16);
    off.set_precomputed_tables(false);
    off.train(make_data(800, 8, 45), 800, 4, 3u);
    EXPECT_FALSE(off.precomputed_tables());

    // Without PQ there is nothing to precompute.
    auto flat = trained_index(Config{.dim = 8});
    flat->set_precomputed_tables(true);
    EXPECT_FALSE(flat->precomputed_tables());
}

TEST(IVFPrecomputed, CapIsInclusive) {
    // nlist * M * K * 4 bytes: 32768 * 8 * 256 * 4 is exactly 256 MiB.
    const std::size_t dim = 8, M = 8, K = 256;
    for (std::size_t nlist : {std::size_t{32769}, std::size_t{32768}}) {
        SCOPED_TRACE(nlist);
        IvfFile f = empty_file(dim, nlist, make_data(nlist, dim, 47));
        f.has_codebook = 1;
        f.cb_dim = dim;
        f.cb_m = M;
        f.cb_k = K;
        f.cb_centroids = make_data(K, dim, 48);
        auto idx = load_body(f.body());
        const bool within = nlist == 32768;
        EXPECT_EQ(idx->precomputed_tables(), within);
        EXPECT_EQ(idx->precomputed().size(), within ? nlist * M * K : 0u);
        if (!within) {
            const std::vector<float> v = make_data(12, dim, 49);
            for (std::size_t i = 0; i < 12; ++i) idx->add(row(v, i, dim));
            idx->set_nprobe(nlist);
            EXPECT_EQ(idx->query(row(v, 0, dim), 20).size(), 12u);
        }
    }
}

// ---- persistence -------------------------------------------------------------

TEST(IVFPersist, RoundTripsAnswerExactlyAsBefore) {
    struct Case {
        const char* name;
        Config config;
        PQDistance distance;
        bool tables;
        std::size_t vectors;
        std::size_t remove_step;  // 0: none
    } cases[] = {
        {"flat", Config{.dim = 8, .nprobe = 7}, PQDistance::ADC, true, 500, 4},
        {"flat custom", Config{.dim = 8, .nprobe = 7, .custom = true}, PQDistance::ADC, true, 500, 3},
        {"adc", Config{.dim = 8, .nprobe = 7, .pq_m = 4}, PQDistance::ADC, true, 500, 0},
        {"adc plain custom", Config{.dim = 8, .nprobe = 7, .pq_m = 4, .custom = true}, PQDistance::ADC, false, 500,
         2},
        {"sdc", Config{.dim = 8, .nprobe = 7, .pq_m = 2}, PQDistance::SDC, true, 500, 5},
        {"trained empty pq", Config{.dim = 8, .nprobe = 7, .pq_m = 4}, PQDistance::SDC, true, 0, 0},
        {"trained empty flat", Config{.dim = 8, .nprobe = 7, .custom = true}, PQDistance::ADC, true, 0, 0},
    };
    const std::vector<float> q = make_data(40, 8, 51);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto idx = trained_index(c.config);
        Stored s = c.vectors ? fill(*idx, c.vectors, 50) : Stored{};
        if (c.remove_step) remove_every(*idx, s, c.remove_step);
        idx->set_pq_distance(c.distance);
        idx->set_precomputed_tables(c.tables);

        const std::string bytes = saved(*idx);
        EXPECT_EQ(bytes.substr(9), describe(*idx, s).body());  // layout, field by field
        auto back = load_file(bytes);
        EXPECT_TRUE(back->trained());
        EXPECT_EQ(back->nprobe(), c.config.nprobe);
        EXPECT_EQ(back->pq_distance(), c.distance);
        EXPECT_EQ(back->slots(), idx->slots());
        EXPECT_EQ(back->size(), idx->size());
        EXPECT_EQ(back->custom_ids(), c.config.custom);
        EXPECT_EQ(back->centroids(), idx->centroids());
        // The wish for tables is not stored: a PQ index comes back with them.
        EXPECT_EQ(back->precomputed_tables(), c.config.pq_m != 0);
        back->set_precomputed_tables(c.tables);
        EXPECT_EQ(saved(*back), bytes);
        expect_same(back->query_batch(q, 40, 12), idx->query_batch(q, 40, 12));
        for (std::size_t i = 0; i < 40; i += 9) expect_same(back->query(row(q, i, 8), 12), idx->query(row(q, i, 8), 12));

        if (c.vectors == 0) {
            expect_error<std::logic_error>([&] { back->train(q, 40, 1, 1u); }, "train() has already been called");
            const std::vector<float> one(8, 1.0f);
            const std::int64_t id = 3;
            back->add_batch(one, 1, c.config.custom ? &id : nullptr);
            EXPECT_EQ(back->size(), 1u);
        }
    }
}

TEST(IVFPersist, UntrainedRoundTrip) {
    for (bool with_pq : {false, true}) {
        SCOPED_TRACE(with_pq);
        IVFIndex idx(8, kNlist, 9, true);
        if (with_pq) idx.enable_pq(2, 64);
        idx.set_pq_distance(PQDistance::SDC);
        const std::string bytes = saved(idx);
        auto back = load_file(bytes);
        EXPECT_FALSE(back->trained());
        EXPECT_TRUE(back->centroids().empty());
        EXPECT_TRUE(back->custom_ids());
        EXPECT_EQ(back->nprobe(), 9u);
        EXPECT_EQ(back->pq_distance(), PQDistance::SDC);
        EXPECT_EQ(back->pq() != nullptr, with_pq);
        if (with_pq) EXPECT_EQ(back->pq()->centroids_per_subspace(), 64u);
        EXPECT_FALSE(back->precomputed_tables());
        EXPECT_EQ(saved(*back), bytes);
        expect_error<std::logic_error>([&] { back->query(std::vector<float>(8), 1); }, "train() has not be run yet");
        back->enable_pq(4, 16);  // still allowed: no slots, not trained
        back->train(make_data(300, 8, 52), 300, 2, 1u);
        EXPECT_TRUE(back->trained());
    }
}

TEST(IVFPersist, VersionOneBodyGetsSequentialIds) {
    auto idx = trained_index(Config{.dim = 8, .nprobe = kNlist, .custom = true});
    Stored s = fill(*idx, 120, 53);
    IvfFile f = describe(*idx, s);
    f.with_id_map = false;
    auto back = load_body(f.body(), 1);
    EXPECT_FALSE(back->custom_ids());
    EXPECT_EQ(back->slots(), 120u);
    EXPECT_EQ(back->size(), 120u);
    const std::vector<float> q = make_data(5, 8, 54);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto got = back->query(row(q, i, 8), 15);
        const auto before = idx->query(row(q, i, 8), 15);
        ASSERT_EQ(got.size(), before.size());
        for (std::size_t r = 0; r < got.size(); ++r) {
            // Same entries, now reported by slot (custom id 1000 + 3 * (n - slot)).
            EXPECT_EQ(got[r].distance, before[r].distance);
            EXPECT_EQ(1000 + 3 * (120 - got[r].id), before[r].id);
        }
    }
}

TEST(IVFPersist, EachLoadErrorInOrder) {
    // Small valid files: a flat one and a PQ one (K = 16), with removals.
    auto flat_idx = trained_index(Config{.dim = 4, .nprobe = 3});
    Stored flat_s = fill(*flat_idx, 60, 55);
    remove_every(*flat_idx, flat_s, 4);
    auto pq_idx = trained_index(Config{.dim = 4, .nprobe = 3, .pq_m = 2, .pq_k = 16, .custom = true});
    Stored pq_s = fill(*pq_idx, 60, 56);
    const IvfFile flat = describe(*flat_idx, flat_s);
    const IvfFile pq = describe(*pq_idx, pq_s);
    ASSERT_NO_THROW(load_body(flat.body()));
    ASSERT_NO_THROW(load_body(pq.body()));

    enum Kind { Runtime, InvalidArg };
    const std::string shape = "corrupt file: invalid IVFIndex shape";
    const std::string too_long = "corrupt file: vector length exceeds expected size";
    struct Case {
        const char* name;
        bool use_pq;
        std::function<void(IvfFile&)> corrupt;
        Kind kind;
        std::string message;
        std::size_t keep = 0;  // non-zero: only the first keep bytes
        std::size_t drop = 0;  // bytes cut from the end
    };
    const std::vector<Case> cases = {
        {"trained 2", false, [](IvfFile& f) { f.trained = 2; }, Runtime, shape},
        {"dim 0", false, [](IvfFile& f) { f.dim = 0; }, Runtime, shape},
        {"2^32 slots", false, [](IvfFile& f) { f.slots = 4294967296ULL; }, Runtime, shape},
        {"dim 0 before nlist", false, [](IvfFile& f) { f.dim = 0; f.nlist = 99; }, Runtime, shape},
        {"nlist 99", false, [](IvfFile& f) { f.nlist = 99; }, InvalidArg, "nlist must be in [100, 65535]"},
        {"nlist 65536", false, [](IvfFile& f) { f.nlist = 65536; }, InvalidArg, "nlist must be in [100, 65535]"},
        {"nlist x dim overflows", false, [](IvfFile& f) { f.dim = 1ULL << 62; }, Runtime, shape},
        {"nprobe 0", false, [](IvfFile& f) { f.nprobe = 0; }, InvalidArg, "nprobe must be in [1, nlist]"},
        {"nprobe above nlist", false, [](IvfFile& f) { f.nprobe = 101; }, InvalidArg,
         "nprobe must be in [1, nlist]"},
        {"nprobe before pq distance", false, [](IvfFile& f) { f.nprobe = 0; f.pq_distance = 2; }, InvalidArg,
         "nprobe must be in [1, nlist]"},
        {"one centroid float too many", false, [](IvfFile& f) { f.centroids.push_back(0.0f); }, Runtime, too_long},
        {"pq distance 2", false, [](IvfFile& f) { f.pq_distance = 2; }, Runtime, shape},
        {"untrained with slots", false, [](IvfFile& f) { f.trained = 0; f.centroids.clear(); }, Runtime, shape},
        {"one centroid float missing", false, [](IvfFile& f) { f.centroids.pop_back(); }, Runtime, shape},
        {"untrained with centroids", false,
         [](IvfFile& f) {
             f.trained = 0;
             f.slots = f.map_slots = 0;
             f.deleted.clear();
             for (auto& l : f.ids) l.clear();
             for (auto& l : f.vectors) l.clear();
         },
         Runtime, shape},
        {"codebook dimension differs", true,
         [](IvfFile& f) {
             f.cb_dim = 8;
             f.cb_centroids.resize(16 * 8);
         },
         Runtime, shape},
        {"codebook K 0", true, [](IvfFile& f) { f.cb_k = 0; }, InvalidArg,
         "centroids_per_subspace must be in [1, 256]"},
        {"codebook centroid count", true, [](IvfFile& f) { f.cb_centroids.pop_back(); }, Runtime,
         "corrupt file: unexpected number of centroids"},
        {"ids longer than slot count", false,
         [](IvfFile& f) { f.ids[0].assign(f.slots + 1, 0); }, Runtime, too_long},
        {"code byte missing", true,
         [](IvfFile& f) { f.codes[first_list_with(f, 1)].pop_back(); }, Runtime,
         "corrupt file: IVF code length mismatch"},
        {"float missing", false,
         [](IvfFile& f) { f.vectors[first_list_with(f, 1)].pop_back(); }, Runtime,
         "corrupt file: IVF vector length mismatch"},
        {"slot equal to slot count", false,
         [](IvfFile& f) { f.ids[first_list_with(f, 1)][0] = static_cast<std::uint32_t>(f.slots); }, Runtime,
         "corrupt file: IVF id out of range"},
        {"code byte K", true, [](IvfFile& f) { f.codes[first_list_with(f, 1)][1] = 16; }, Runtime,
         "corrupt file: IVF code out of range"},
        {"code byte 255", true, [](IvfFile& f) { f.codes[first_list_with(f, 1)][0] = 255; }, Runtime,
         "corrupt file: IVF code out of range"},
        {"entry missing from its list", false,
         [](IvfFile& f) {
             const std::size_t l = first_list_with(f, 1);
             f.ids[l].pop_back();
             f.vectors[l].resize(f.vectors[l].size() - f.dim);
         },
         Runtime, shape},
        {"slot in two lists, total intact", true,
         [](IvfFile& f) {
             const std::size_t a = first_list_with(f, 1);
             std::size_t b = a + 1;
             while (f.ids[b].empty()) ++b;
             f.ids[b][0] = f.ids[a][0];
         },
         Runtime, "corrupt file: IVF duplicate slot"},
        {"slot twice in one list", false,
         [](IvfFile& f) {
             const std::size_t l = first_list_with(f, 2);
             f.ids[l][1] = f.ids[l][0];
         },
         Runtime, "corrupt file: IVF duplicate slot"},
        {"id map slot count", false, [](IvfFile& f) { f.map_slots += 1; }, Runtime,
         "corrupt file: id map slot count mismatch"},
        {"id map deleted flag", false, [](IvfFile& f) { f.deleted[3] = 2; }, Runtime,
         "corrupt file: invalid deleted flag value"},
        {"id map duplicate live id", true, [](IvfFile& f) { f.map_ids[1] = f.map_ids[0]; }, Runtime,
         "corrupt file: duplicate live id"},
        {"no id map", false, [](IvfFile& f) { f.with_id_map = false; }, Runtime, "truncated file"},
        {"cut in the header", false, [](IvfFile&) {}, Runtime, "truncated file", 30},
        {"cut in the centroids", true, [](IvfFile&) {}, Runtime, "truncated file", 100},
        {"cut in the last list", true, [](IvfFile& f) { f.with_id_map = false; }, Runtime, "truncated file", 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IvfFile f = c.use_pq ? pq : flat;
        c.corrupt(f);
        std::string body = f.body();
        if (c.keep) body.resize(c.keep);
        body.resize(body.size() - c.drop);
        if (c.kind == Runtime) expect_error<std::runtime_error>([&] { load_body(body); }, c.message);
        else expect_error<std::invalid_argument>([&] { load_body(body); }, c.message);
    }
}
