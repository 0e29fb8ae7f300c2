// Helpers shared by the IVFIndex tests: data, stored-vector bookkeeping and
// a brute-force oracle, exact error checks, and a field-by-field description
// of the IVF file body for hand-made and damaged files.
#pragma once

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


namespace tarn::ivf_testing {


// List count used by trained_index and hand_placed, so every index built here has 100 centroids.
constexpr std::size_t kNlist = 100;
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// Points scattered around a few random centres, so lists fill unevenly.
inline std::vector<float> make_data(std::size_t n, std::size_t dim, std::uint32_t seed) {
    // All draws come from one generator in a fixed order: 12 centres first, then for each row one
    // centre pick followed by dim noise draws. The same seed, n and dim therefore always give the
    // same rows.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> centre(-10.0f, 10.0f);
    std::uniform_real_distribution<float> noise(-1.5f, 1.5f);
    std::vector<float> centres(12 * dim);
    for (float& c : centres) c = centre(gen);
    std::vector<float> out(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        // Picks one of the 12 centres for this row; modulo bias is negligible and does not matter
        // for test data.
        const float* c = centres.data() + (gen() % 12) * dim;
        for (std::size_t d = 0; d < dim; ++d) out[i * dim + d] = c[d] + noise(gen);
    }
    return out;
}

// A view into data with no bounds check; it stays valid only while data is alive and not resized.
inline std::span<const float> row(const std::vector<float>& data, std::size_t i, std::size_t dim) {
    return std::span<const float>(data.data() + i * dim, dim);
}

// Fails if f returns normally, or if the dynamic type is not exactly E (a subclass also fails).
// Only std::exception is caught, so any other thrown type escapes the test.
template <class E, class F>
inline void expect_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected an exception: " << message;
    } catch (const std::exception& e) {
        EXPECT_TRUE(typeid(e) == typeid(E)) << "got " << typeid(e).name() << ": " << e.what();
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Distances are compared with float ==, so 0.0 and -0.0 count as equal and a NaN never matches.
inline void expect_same(const std::vector<Neighbor>& a, const std::vector<Neighbor>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id) << "rank " << i;
        EXPECT_EQ(a[i].distance, b[i].distance) << "rank " << i;
    }
}

// SCOPED_TRACE tags each failure with its query number. An ASSERT_EQ that fails inside the
// per-answer overload returns only from that call, so the remaining queries are still checked.
inline void expect_same(const std::vector<std::vector<Neighbor>>& a, const std::vector<std::vector<Neighbor>>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t q = 0; q < a.size(); ++q) {
        SCOPED_TRACE("query " + std::to_string(q));
        expect_same(a[q], b[q]);
    }
}

// pq_m of 0 keeps full vectors; otherwise trained_index enables PQ with pq_m subspaces and pq_k
// centroids each. custom selects caller-given ids.
struct Config {
    std::size_t dim = 8;
    std::size_t nprobe = 4;
    std::size_t pq_m = 0;  // 0: full vectors
    std::size_t pq_k = 16;
    bool custom = false;
};

// PQ is enabled before train() runs. Training uses 1000 make_data rows drawn from the same seed as
// the index.
inline std::unique_ptr<IVFIndex> trained_index(const Config& c, std::uint32_t seed = 7) {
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
inline Stored fill(IVFIndex& idx, std::size_t n, std::uint32_t seed) {
    const std::size_t dim = idx.dim();
    Stored s;
    s.rows = make_data(n, dim, seed);
    if (idx.custom_ids()) {
        for (std::size_t i = 0; i < n; ++i) s.ids.push_back(static_cast<std::int64_t>(1000 + 3 * (n - i)));
        idx.add_batch(s.rows, n, s.ids.data());
    } else {
        const std::size_t singles = std::min<std::size_t>(n, 5);
        for (std::size_t i = 0; i < singles; ++i) idx.add(row(s.rows, i, dim));
        // When n is 5 or less, this adds an empty batch of zero rows.
        idx.add_batch(std::span<const float>(s.rows.data() + singles * dim, (n - singles) * dim), n - singles,
                      nullptr);
        for (std::size_t i = 0; i < n; ++i) s.ids.push_back(static_cast<std::int64_t>(i));
    }
    s.deleted.assign(n, false);
    return s;
}

// Removes the ids at slots 0, step, 2·step and so on, for example slots 0, 3, 6 and 9 of 10 with
// step 3. step must be at least 1. Expects remove() to report every listed id as removed.
inline void remove_every(IVFIndex& idx, Stored& s, std::size_t step) {
    std::vector<std::int64_t> gone;
    for (std::size_t i = 0; i < s.ids.size(); i += step) {
        gone.push_back(s.ids[i]);
        s.deleted[i] = true;
    }
    EXPECT_EQ(idx.remove(gone), gone.size());
}

// Exact answer over the live stored vectors: (distance, id) order.
inline std::vector<Neighbor> brute_force(const Stored& s, std::span<const float> q, std::size_t k) {
    // The dimension comes from q. Ties in distance go to the smaller id. With fewer than k live
    // rows, all of them are returned.
    const std::size_t dim = q.size();
    std::vector<Neighbor> all;
    for (std::size_t slot = 0; slot < s.ids.size(); ++slot)
        if (!s.deleted[slot])
            all.push_back(Neighbor{s.ids[slot], l2_distance(q.data(), s.rows.data() + slot * dim, dim)});
    std::sort(all.begin(), all.end(), [](const Neighbor& a, const Neighbor& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    });
    if (all.size() > k) all.resize(k);
    return all;
}

// Uses the stream's default mode, without the binary flag that index_test_util's saved() passes.
inline std::string saved(const IVFIndex& idx) {
    std::ostringstream out;
    idx.save(out);
    return out.str();
}

// Reads a whole file: header, then the IVF body. It expects kind 2 and checks that the loader
// stopped exactly at the last byte.
inline std::unique_ptr<IVFIndex> load_file(const std::string& bytes) {
    std::istringstream in(bytes);
    const detail::Header h = detail::read_header(in);
    EXPECT_EQ(h.kind, 2);
    auto idx = IVFIndex::load_body(in, h.version);
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof()) << "body not consumed exactly";
    return idx;
}

// Reads a bare body with no header, as the given format version (2 by default).
inline std::unique_ptr<IVFIndex> load_body(const std::string& body, std::uint32_t version = 2) {
    std::istringstream in(body);
    return IVFIndex::load_body(in, version);
}

// A body written field by field, independently of IVFIndex::save, so single
// fields can be corrupted.
struct IvfFile {
    // Fields are written in declaration order by body(). nprobe defaults to 1 and trained defaults
    // to 1, so a default file claims to be trained.
    std::uint64_t dim = 0, nlist = 0, nprobe = 1, slots = 0;
    std::uint8_t trained = 1, pq_distance = 0;
    std::vector<float> centroids;
    std::uint8_t has_codebook = 0;
    std::uint64_t cb_dim = 0, cb_m = 0, cb_k = 0;
    std::vector<float> cb_centroids;
    // Version 5 bodies: the scalar quantizer's kind byte (absent before),
    // then for kind 1 (sq8) the ranges; lists then hold codes for any
    // nonzero kind.
    std::optional<std::uint8_t> sq_kind;
    std::vector<float> sq_lo, sq_hi;
    std::vector<std::vector<std::uint32_t>> ids;  // per list
    std::vector<std::vector<std::uint8_t>> codes;
    std::vector<std::vector<float>> vectors;
    bool with_id_map = true;
    std::uint8_t custom = 0;
    std::uint64_t map_slots = 0;
    std::vector<std::int64_t> map_ids;
    std::vector<std::uint8_t> deleted;

    // Writes one list per entry of ids, whatever nlist says, so list count and nlist can disagree
    // on purpose. codes and vectors must have at least as many entries as ids. Each list stores
    // codes when there is a codebook or a nonzero sq kind, and full vectors otherwise.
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
        if (sq_kind) {
            write_pod(out, *sq_kind);
            if (*sq_kind == 1) {
                write_vec(out, sq_lo);
                write_vec(out, sq_hi);
            }
        }
        for (std::size_t l = 0; l < ids.size(); ++l) {
            write_vec(out, ids[l]);
            if (has_codebook || (sq_kind && *sq_kind != 0)) write_vec(out, codes[l]);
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
        // The running slot count is both the new entry's id and the id-map size. code must point
        // to cb_m bytes when there is a codebook; otherwise v must point to dim floats. ids and
        // the matching codes or vectors must already hold list l.
        ids[l].push_back(static_cast<std::uint32_t>(slots++));
        if (has_codebook) codes[l].insert(codes[l].end(), code, code + cb_m);
        else vectors[l].insert(vectors[l].end(), v, v + dim);
        map_slots = slots;
        deleted.push_back(0);
    }
};

// A trained, empty file with the given centroids (nlist rows of dim floats).
inline IvfFile empty_file(std::size_t dim, std::size_t nlist, std::vector<float> centroids) {
    // No entries and no slots; the id map is written with zero slots and no custom ids.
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
inline IvfFile describe(const IVFIndex& idx, const Stored& s) {
    // Lists the index reports as null stay empty. map_ids is filled only for custom ids, and the
    // deleted flags come from s, so s must match idx slot for slot. Scalar-quantizer ranges are
    // copied for any kind, but body() writes them only for kind 1.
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
    if (const ScalarQuantizer* sq = idx.sq()) {
        f.sq_kind = static_cast<std::uint8_t>(sq->kind());
        f.sq_lo = sq->lo();
        f.sq_hi = sq->hi();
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

// On failure it records a non-fatal error and returns list 0, so the calling test keeps running.
inline std::size_t first_list_with(const IvfFile& f, std::size_t min_entries) {
    for (std::size_t l = 0; l < f.ids.size(); ++l)
        if (f.ids[l].size() >= min_entries) return l;
    ADD_FAILURE() << "no list with " << min_entries << " entries";
    return 0;
}

// dim 2, 100 lists far away from the origin except a few hand-placed ones:
// from the origin, list 50 is at 0.25, lists 3, 9 and 70 at exactly 1, list 2 at 4.
inline std::unique_ptr<IVFIndex> hand_placed(std::size_t nprobe) {
    // Every other list sits at (100 + l, 0), far from the origin. The quoted distances are squared
    // L2: list 50 at (0, 0.5) gives 0.25, and list 2 at (2, 0) gives 4.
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
    // Loaded as a version 2 body with no entries, so probing can be tested without training.
    return load_body(f.body());
}

// p must point to at least n probes. Pairs are (distance, list), so sorting them orders by
// distance and breaks ties by list number.
inline std::vector<std::pair<float, int>> as_pairs(const IVFIndex::Probe* p, std::size_t n) {
    std::vector<std::pair<float, int>> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(p[i].distance, p[i].list);
    return out;
}

}  // namespace tarn::ivf_testing
