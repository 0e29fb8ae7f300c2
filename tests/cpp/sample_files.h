// Small, valid index files of every kind, built through the engine: Flat, IVF
// with full vectors and with PQ codes, HNSW, and RefineIndex over them, in format
// version 2 (custom ids, removals, re-added ids), in version 3 (indexes
// without custom ids compacted after removals), in version 4 (inner-product
// and cosine indexes, compacted ones among them), in version 5 (IVF with a
// scalar quantizer, sq8 and fp16, and a RefineIndex over one) and in the
// legacy version 1
// (no id-map records), which the engine no longer writes and which is
// therefore written here field by field with the serialization primitives.
//
// Also the checks run on whatever a damaged or hostile file loads as. Used by
// the corruption and regression tests and by the fuzzer; free of GoogleTest
// so the fuzz programs can include it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "flat/flat_index.h"
#include "core/index.h"
#include "hnsw/hnsw_index.h"
#include "io/index_io.h"
#include "ivf/ivf_index.h"
#include "refine/refine_index.h"
#include "io/serialize.h"

namespace tarn::samples {

struct SampleFile {
    std::string name;
    std::string bytes;
};

inline std::vector<float> gaussian_rows(std::size_t rows, std::size_t dim, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(rows * dim);
    for (auto& x : v) x = dist(gen);
    return v;
}

inline std::string save_bytes(const Index& index) {
    std::ostringstream out(std::ios::binary);
    index.save(out);
    return out.str();
}

// nlist is at its minimum (100) so IVF files stay around 3 KB.
inline constexpr std::size_t kNlist = 100;

inline std::unique_ptr<IVFIndex> trained_ivf(std::size_t dim, std::size_t nprobe, bool pq, bool custom_ids,
                                             std::uint32_t seed, Metric metric = Metric::L2) {
    auto index = std::make_unique<IVFIndex>(dim, kNlist, nprobe, custom_ids, metric);
    if (pq) index->enable_pq(2, 4);  // M = 2 subspaces, K = 4 centroids: tiny codebook
    const auto train = gaussian_rows(kNlist + 20, dim, seed);
    index->train(train, kNlist + 20, 5, seed);
    return index;
}

// ---- version 1 writers: the version 2 layout minus every id-map record ------

inline void write_header_v1(std::ostream& out, detail::FileKind kind) {
    out.write(detail::kMagic.data(), 4);
    detail::write_pod<std::uint32_t>(out, 1);
    detail::write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(kind));
}

// rows: the index's vectors in slot order (a version 1 file has no removals).
inline void write_flat_v1(std::ostream& out, std::size_t dim, const std::vector<float>& rows) {
    write_header_v1(out, detail::FileKind::Flat);
    detail::write_pod<std::uint64_t>(out, dim);
    detail::write_pod<std::uint64_t>(out, rows.size() / dim);
    detail::write_vec(out, rows);
}

inline void write_ivf_v1(std::ostream& out, const IVFIndex& index) {
    write_header_v1(out, detail::FileKind::IVF);
    detail::write_pod<std::uint64_t>(out, index.dim());
    detail::write_pod<std::uint64_t>(out, index.nlist());
    detail::write_pod<std::uint64_t>(out, index.nprobe());
    detail::write_pod<std::uint64_t>(out, index.slots());
    detail::write_pod<std::uint8_t>(out, index.trained() ? 1 : 0);
    detail::write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(index.pq_distance()));
    detail::write_vec(out, index.centroids());
    detail::write_pod<std::uint8_t>(out, index.pq() != nullptr ? 1 : 0);
    if (index.pq() != nullptr) index.pq()->save(out);
    for (std::size_t l = 0; l < index.nlist(); ++l) {
        const InvertedList* list = index.list(static_cast<std::uint16_t>(l));
        static const InvertedList kEmpty;
        if (list == nullptr) list = &kEmpty;
        detail::write_vec(out, list->ids);
        if (index.pq() != nullptr)
            detail::write_vec(out, list->codes);
        else
            detail::write_vec(out, list->vectors);
    }
}

// ---- the sample set ----------------------------------------------------------

inline std::vector<SampleFile> sample_files() {
    std::vector<SampleFile> files;

    {  // Flat, sequential ids, one removal.
        FlatIndex index(3, 16, false);
        const auto rows = gaussian_rows(6, 3, 1);
        index.add_batch(rows, 6, nullptr);
        const std::int64_t gone[] = {2};
        index.remove(gone);
        files.push_back({"flat_v2", save_bytes(index)});
    }
    {  // Flat, custom ids, removals, and a removed id added again (the
       // deleted slot keeps the id that is live elsewhere).
        FlatIndex index(2, 16, true);
        const auto rows = gaussian_rows(5, 2, 2);
        const std::int64_t ids[] = {10, 20, 30, 40, 50};
        index.add_batch(rows, 5, ids);
        const std::int64_t gone[] = {20, 40};
        index.remove(gone);
        const auto again = gaussian_rows(1, 2, 3);
        const std::int64_t again_id[] = {20};
        index.add_batch(again, 1, again_id);
        files.push_back({"flat_v2_custom", save_bytes(index)});
    }
    {
        FlatIndex index(1, 0, false);
        files.push_back({"flat_v2_empty", save_bytes(index)});
    }
    {
        std::ostringstream out(std::ios::binary);
        write_flat_v1(out, 3, gaussian_rows(4, 3, 4));
        files.push_back({"flat_v1", out.str()});
    }
    {  // IVF with full vectors, removals.
        auto index = trained_ivf(2, 4, false, false, 5);
        const auto rows = gaussian_rows(12, 2, 6);
        index->add_batch(rows, 12, nullptr);
        const std::int64_t gone[] = {0, 7};
        index->remove(gone);
        files.push_back({"ivf_flat_v2", save_bytes(*index)});
    }
    {  // IVF-PQ with custom ids, removals, symmetric scoring.
        auto index = trained_ivf(4, 8, true, true, 7);
        const auto rows = gaussian_rows(12, 4, 8);
        std::vector<std::int64_t> ids(12);
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + 3 * static_cast<std::int64_t>(i);
        index->add_batch(rows, 12, ids.data());
        const std::int64_t gone[] = {1000, 1009, 1030};
        index->remove(gone);
        index->set_pq_distance(PQDistance::SDC);
        files.push_back({"ivf_pq_v2_custom", save_bytes(*index)});
    }
    {  // Untrained IVF with PQ enabled: no centroids, codebook all zeros.
        IVFIndex index(4, kNlist, 3, false);
        index.enable_pq(2, 4);
        files.push_back({"ivf_pq_untrained_v2", save_bytes(index)});
    }
    {
        auto index = trained_ivf(2, 2, false, false, 9);
        const auto rows = gaussian_rows(8, 2, 10);
        index->add_batch(rows, 8, nullptr);
        std::ostringstream out(std::ios::binary);
        write_ivf_v1(out, *index);
        files.push_back({"ivf_flat_v1", out.str()});
    }
    {
        auto index = trained_ivf(4, 5, true, false, 11);
        const auto rows = gaussian_rows(8, 4, 12);
        index->add_batch(rows, 8, nullptr);
        std::ostringstream out(std::ios::binary);
        write_ivf_v1(out, *index);
        files.push_back({"ivf_pq_v1", out.str()});
    }
    {  // Refine over Flat, custom ids, removals.
        FlatIndex base(3, 0, false);
        RefineIndex refine(base, 3, true);
        const auto rows = gaussian_rows(7, 3, 13);
        const std::int64_t ids[] = {7, 1, 9, 4, 100, 55, 3};
        refine.add_batch(rows, 7, ids);
        const std::int64_t gone[] = {9, 55};
        refine.remove(gone);
        files.push_back({"refine_flat_v2_custom", save_bytes(refine)});
    }
    {  // Refine over IVF-PQ, removals.
        auto base = trained_ivf(4, 10, true, false, 14);
        RefineIndex refine(*base, 4, false);
        const auto rows = gaussian_rows(10, 4, 15);
        refine.add_batch(rows, 10, nullptr);
        const std::int64_t gone[] = {3, 4};
        refine.remove(gone);
        files.push_back({"refine_ivfpq_v2", save_bytes(refine)});
    }
    {
        const auto rows = gaussian_rows(5, 3, 16);
        std::ostringstream out(std::ios::binary);
        write_header_v1(out, detail::FileKind::Refine);
        detail::write_pod<std::uint64_t>(out, 2);  // k_factor
        detail::write_pod<std::uint64_t>(out, 5);  // slots
        write_flat_v1(out, 3, rows);
        detail::write_vec(out, rows);
        files.push_back({"refine_flat_v1", out.str()});
    }
    {
        auto base = trained_ivf(4, 6, true, false, 17);
        const auto rows = gaussian_rows(6, 4, 18);
        base->add_batch(rows, 6, nullptr);
        std::ostringstream out(std::ios::binary);
        write_header_v1(out, detail::FileKind::Refine);
        detail::write_pod<std::uint64_t>(out, 3);
        detail::write_pod<std::uint64_t>(out, 6);
        write_ivf_v1(out, *base);
        detail::write_vec(out, rows);
        files.push_back({"refine_ivfpq_v1", out.str()});
    }
    {  // Flat compacted after removals, then grown and thinned again: mapped ids.
        FlatIndex index(3, 0, false);
        const auto rows = gaussian_rows(8, 3, 19);
        index.add_batch(rows, 6, nullptr);
        const std::int64_t gone[] = {0, 3};
        index.remove(gone);
        index.compact();
        index.add_batch(std::span<const float>(rows).subspan(18), 2, nullptr);
        const std::int64_t gone_too[] = {4};
        index.remove(gone_too);
        files.push_back({"flat_v3_compacted", save_bytes(index)});
    }
    {  // Every row removed, then compacted: no slots, numbering continues at 4.
        FlatIndex index(2, 0, false);
        index.add_batch(gaussian_rows(4, 2, 20), 4, nullptr);
        const std::int64_t gone[] = {0, 1, 2, 3};
        index.remove(gone);
        index.compact();
        files.push_back({"flat_v3_emptied", save_bytes(index)});
    }
    {  // Custom ids compacted: ids need no new record, still version 2.
        FlatIndex index(2, 0, true);
        const std::int64_t ids[] = {5, 6, 7};
        index.add_batch(gaussian_rows(3, 2, 21), 3, ids);
        const std::int64_t gone[] = {6};
        index.remove(gone);
        index.compact();
        files.push_back({"flat_v2_custom_compacted", save_bytes(index)});
    }
    {  // IVF-PQ compacted after removals.
        auto index = trained_ivf(4, 8, true, false, 22);
        index->add_batch(gaussian_rows(12, 4, 23), 12, nullptr);
        const std::int64_t gone[] = {1, 2, 11};
        index->remove(gone);
        index->compact();
        files.push_back({"ivf_pq_v3_compacted", save_bytes(*index)});
    }
    {  // Refine over IVF-Flat compacted: the wrapper keeps its ids, the nested
       // base file carries version 3 as well.
        auto base = trained_ivf(2, 6, false, false, 24);
        RefineIndex refine(*base, 2, false);
        refine.add_batch(gaussian_rows(9, 2, 25), 9, nullptr);
        const std::int64_t gone[] = {0, 5};
        refine.remove(gone);
        refine.compact();
        const std::int64_t gone_too[] = {8};
        refine.remove(gone_too);
        files.push_back({"refine_ivf_v3_compacted", save_bytes(refine)});
    }
    {  // Inner product, custom ids, a removal.
        FlatIndex index(3, 0, true, Metric::IP);
        const std::int64_t ids[] = {4, 8, 15, 16};
        index.add_batch(gaussian_rows(4, 3, 26), 4, ids);
        const std::int64_t gone[] = {8};
        index.remove(gone);
        files.push_back({"flat_v4_ip_custom", save_bytes(index)});
    }
    {  // Cosine (unit rows and a zero row) compacted: mapped ids in version 4.
        FlatIndex index(3, 0, false, Metric::COSINE);
        std::vector<float> rows = gaussian_rows(5, 3, 27);
        std::fill(rows.begin() + 6, rows.begin() + 9, 0.0f);
        index.add_batch(rows, 5, nullptr);
        const std::int64_t gone[] = {0, 3};
        index.remove(gone);
        index.compact();
        files.push_back({"flat_v4_cosine_compacted", save_bytes(index)});
    }
    {
        auto index = trained_ivf(2, 4, false, false, 28, Metric::COSINE);
        index->add_batch(gaussian_rows(10, 2, 29), 10, nullptr);
        const std::int64_t gone[] = {4};
        index->remove(gone);
        files.push_back({"ivf_flat_v4_cosine", save_bytes(*index)});
    }
    {
        auto index = trained_ivf(4, 8, true, true, 30, Metric::IP);
        std::vector<std::int64_t> ids(12);
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 50 + 2 * static_cast<std::int64_t>(i);
        index->add_batch(gaussian_rows(12, 4, 31), 12, ids.data());
        const std::int64_t gone[] = {52, 70};
        index->remove(gone);
        files.push_back({"ivf_pq_v4_ip_custom", save_bytes(*index)});
    }
    {  // Refine over IVF-PQ, inner product: both headers carry the metric.
        auto base = trained_ivf(4, 10, true, false, 32, Metric::IP);
        RefineIndex refine(*base, 4, false);
        refine.add_batch(gaussian_rows(10, 4, 33), 10, nullptr);
        const std::int64_t gone[] = {6};
        refine.remove(gone);
        files.push_back({"refine_ivfpq_v4_ip", save_bytes(refine)});
    }
    {
        FlatIndex base(3, 0, false, Metric::COSINE);
        RefineIndex refine(base, 2, true);
        const std::int64_t ids[] = {9, 3, 6};
        refine.add_batch(gaussian_rows(3, 3, 34), 3, ids);
        files.push_back({"refine_flat_v4_cosine_custom", save_bytes(refine)});
    }
    // HNSW graphs with M = 2 (blocks of 5 and 3 entries) over about a dozen
    // rows: half the nodes reach level 1, a quarter level 2.
    {  // Removals, sequential ids.
        HNSWIndex index(3, 2, 8, Metric::L2, false, 1);
        index.add_batch(gaussian_rows(12, 3, 35), 12, nullptr);
        const std::int64_t gone[] = {2, 9};
        index.remove(gone);
        files.push_back({"hnsw_v2", save_bytes(index)});
    }
    {  // Custom ids, a removal, the removed id added again.
        HNSWIndex index(2, 3, 4, Metric::L2, true, 2);
        std::vector<std::int64_t> ids(10);
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 70 - 3 * static_cast<std::int64_t>(i);
        index.add_batch(gaussian_rows(10, 2, 36), 10, ids.data());
        const std::int64_t gone[] = {70, 55};
        index.remove(gone);
        const std::int64_t again[] = {55};
        index.add_batch(gaussian_rows(1, 2, 37), 1, again);
        index.set_ef_search(5);
        files.push_back({"hnsw_v2_custom", save_bytes(index)});
    }
    {
        HNSWIndex index(4, 2, 1, Metric::L2, false, 3);
        files.push_back({"hnsw_v2_empty", save_bytes(index)});
    }
    {  // Compacted after removals (repaired links, mapped ids), then grown.
        HNSWIndex index(3, 2, 8, Metric::L2, false, 4);
        index.add_batch(gaussian_rows(12, 3, 38), 12, nullptr);
        const std::int64_t gone[] = {0, 4, 5, 11};
        index.remove(gone);
        index.compact();
        index.add_batch(gaussian_rows(2, 3, 39), 2, nullptr);
        const std::int64_t gone_too[] = {7};
        index.remove(gone_too);
        files.push_back({"hnsw_v3_compacted", save_bytes(index)});
    }
    {  // Inner product and cosine: version 4.
        HNSWIndex index(3, 2, 6, Metric::IP, false, 5);
        index.add_batch(gaussian_rows(9, 3, 40), 9, nullptr);
        const std::int64_t gone[] = {3};
        index.remove(gone);
        files.push_back({"hnsw_v4_ip", save_bytes(index)});
    }
    {
        HNSWIndex index(2, 2, 6, Metric::COSINE, true, 6);
        const std::int64_t ids[] = {5, 1, 9, 7, 3, 8, 2, 6};
        index.add_batch(gaussian_rows(8, 2, 41), 8, ids);
        const std::int64_t gone[] = {9, 2};
        index.remove(gone);
        index.compact();
        files.push_back({"hnsw_v4_cosine_custom_compacted", save_bytes(index)});
    }
    {  // Refine over HNSW, custom ids, removals.
        HNSWIndex base(3, 2, 8, Metric::L2, false, 7);
        RefineIndex refine(base, 2, true);
        const std::int64_t ids[] = {8, 6, 4, 2, 0, 1, 3, 5, 7, 9};
        refine.add_batch(gaussian_rows(10, 3, 42), 10, ids);
        const std::int64_t gone[] = {4, 7};
        refine.remove(gone);
        files.push_back({"refine_hnsw_v2_custom", save_bytes(refine)});
    }
    {  // IVF-SQ8 at a dimension that is no multiple of eight, removals.
        auto index = std::make_unique<IVFIndex>(3, kNlist, 4, false);
        index->enable_sq(SQKind::SQ8);
        index->train(gaussian_rows(kNlist + 20, 3, 44), kNlist + 20, 5, 44);
        index->add_batch(gaussian_rows(12, 3, 45), 12, nullptr);
        const std::int64_t gone[] = {1, 6};
        index->remove(gone);
        files.push_back({"ivf_sq8_v5", save_bytes(*index)});
    }
    {
        IVFIndex index(2, kNlist, 1, false);
        index.enable_sq(SQKind::SQ8);
        files.push_back({"ivf_sq8_untrained_v5", save_bytes(index)});
    }
    {  // IVF-FP16 under cosine with custom ids, compacted after a removal.
        auto index = std::make_unique<IVFIndex>(5, kNlist, 8, true, Metric::COSINE);
        index->enable_sq(SQKind::FP16);
        index->train(gaussian_rows(kNlist + 20, 5, 46), kNlist + 20, 5, 46);
        const std::int64_t ids[] = {40, 30, 20, 10, 0, 5, 15, 25};
        index->add_batch(gaussian_rows(8, 5, 47), 8, ids);
        const std::int64_t gone[] = {20};
        index->remove(gone);
        index->compact();
        files.push_back({"ivf_fp16_v5_cosine_custom", save_bytes(*index)});
    }
    {  // Refine over IVF-SQ8 under the inner product.
        auto base = std::make_unique<IVFIndex>(4, kNlist, 10, false, Metric::IP);
        base->enable_sq(SQKind::SQ8);
        base->train(gaussian_rows(kNlist + 20, 4, 48), kNlist + 20, 5, 48);
        RefineIndex refine(*base, 3, false);
        refine.add_batch(gaussian_rows(9, 4, 49), 9, nullptr);
        files.push_back({"refine_ivfsq8_v5_ip", save_bytes(refine)});
    }
    return files;
}

// ---- checks on an index loaded from untrusted bytes --------------------------

// Queries of dimensions above this are skipped: a hostile header may claim a
// huge dimension for an index that holds no vectors.
inline constexpr std::size_t kMaxExerciseDim = 1 << 14;

namespace detail_checks {

inline std::string check_result(const Index& index, const std::vector<Neighbor>& r, std::size_t k,
                                const char* what) {
    if (r.size() > k) return std::string(what) + ": more than k results";
    if (r.size() > index.size()) return std::string(what) + ": more results than live vectors";
    // Every id returned is live: its vector can be fetched.
    for (const Neighbor& n : r) {
        try {
            const std::int64_t id[] = {n.id};
            if (index.get(id).size() != index.dim()) return std::string(what) + ": get gives a wrong length";
        } catch (const std::invalid_argument&) {
            return std::string(what) + ": id " + std::to_string(n.id) + " is not live";
        }
    }
    return {};
}

inline std::string run_queries(const Index& index) {
    const std::size_t dim = index.dim();
    constexpr std::size_t kRows = 3;
    std::vector<float> q(kRows * dim);
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<float>(i % 7) - 3.0f;
    for (const std::size_t k : {std::size_t{1}, std::size_t{4}}) {
        try {
            for (std::size_t r = 0; r < kRows; ++r) {
                const auto res = index.query(std::span<const float>(q.data() + r * dim, dim), k);
                if (auto e = check_result(index, res, k, "query"); !e.empty()) return e;
            }
            const auto batch = index.query_batch(q, kRows, k);
            if (batch.size() != kRows) return "query_batch: wrong number of rows";
            for (const auto& res : batch)
                if (auto e = check_result(index, res, k, "query_batch"); !e.empty()) return e;
        } catch (const std::logic_error& e) {
            // An untrained IVF index (or a wrapper over one) refuses queries.
            if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
                std::string(e.what()) != "train() has not be run yet")
                return std::string("query threw: ") + e.what();
        }
    }
    return {};
}

// The HNSW index of index (itself, or the base of a RefineIndex), or null.
inline HNSWIndex* hnsw_of(Index& index) {
    if (auto* refine = dynamic_cast<RefineIndex*>(&index)) return dynamic_cast<HNSWIndex*>(&refine->base());
    return dynamic_cast<HNSWIndex*>(&index);
}

inline std::string run_all_modes(Index& index) {
    if (auto e = run_queries(index); !e.empty()) return e;
    if (HNSWIndex* hnsw = hnsw_of(index)) {
        // A small file's searches are exact scans at the stored ef_search;
        // at 1 the graph itself is walked, whatever links the file holds.
        const std::size_t ef = hnsw->ef_search();
        hnsw->set_ef_search(1);
        std::string e = run_queries(index);
        hnsw->set_ef_search(ef);
        return e;
    }
    IVFIndex* ivf = dynamic_cast<IVFIndex*>(&index);
    if (auto* refine = dynamic_cast<RefineIndex*>(&index)) ivf = dynamic_cast<IVFIndex*>(&refine->base());
    if (ivf == nullptr) return {};
    // Every scoring path over the loaded lists: all lists probed, with and
    // without the precomputed tables, symmetric and asymmetric codes (the
    // last two for L2 only: the inner-product metrics refuse them).
    ivf->set_nprobe(ivf->nlist());
    if (ivf->metric() != Metric::L2) {
        ivf->set_precomputed_tables(false);
        return run_queries(index);
    }
    for (const PQDistance mode : {PQDistance::ADC, PQDistance::SDC}) {
        ivf->set_pq_distance(mode);
        for (const bool tables : {false, true}) {
            ivf->set_precomputed_tables(tables);
            if (auto e = run_queries(index); !e.empty()) return e;
        }
    }
    return {};
}

// Compaction changes no answer (ids and distance bits) and keeps size().
// An HNSW graph is repaired when compacted, which may change approximate
// answers: its searches are made exact (ef_search at least the slots) first.
inline std::string compact_keeps_answers(Index& index) {
    if (HNSWIndex* hnsw = hnsw_of(index)) hnsw->set_ef_search(std::max<std::size_t>(1, hnsw->slots()));
    const std::size_t dim = index.dim();
    std::vector<float> q(3 * dim);
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<float>(i % 5) - 2.0f;
    std::vector<std::vector<Neighbor>> before;
    try {
        before = index.query_batch(q, 3, 4);
    } catch (const std::logic_error&) {
        before.clear();  // untrained: nothing to compare, compaction must still work
    }
    const std::size_t size = index.size();
    index.compact();
    if (index.size() != size || index.slots() != size) return "compact changed size() or left deleted slots";
    if (before.empty()) return {};
    const auto after = index.query_batch(q, 3, 4);
    for (std::size_t r = 0; r < before.size(); ++r) {
        if (after[r].size() != before[r].size()) return "compact changed an answer's length";
        for (std::size_t i = 0; i < before[r].size(); ++i)
            if (after[r][i].id != before[r][i].id ||
                std::memcmp(&after[r][i].distance, &before[r][i].distance, sizeof(float)) != 0)
                return "compact changed an answer";
    }
    return {};
}

}  // namespace detail_checks

// True when a re-saved file equals the bytes it was loaded from, except that
// the one flag the format reads as "any non-zero value" (an IVF body's
// has-codebook byte) comes back as 1.
inline bool same_but_flag_byte(const std::string& saved, const std::string& original) {
    if (saved.size() != original.size()) return false;
    int differing = 0;
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i] == original[i]) continue;
        if (saved[i] != 1 || original[i] == 0 || ++differing > 1) return false;
    }
    return true;
}

// Everything a successfully loaded index must survive, whatever bytes it came
// from: accessors agree, it saves and the saved file loads back and saves to
// the same bytes, and it answers queries in every scoring mode within bounds.
// `consumed` is the exact input that the loader read; a version 2 file is
// stored canonically, so saving it again must reproduce it byte for byte.
// An index over a mapped file (memory_mapped()) cannot be compacted: for it,
// compaction is checked to be refused instead.
// Returns a description of the first problem, or an empty string.
inline std::string exercise_loaded(Index& index, const std::string& consumed) {
    if (index.size() > index.slots()) return "size() above slots()";
    const std::string saved = save_bytes(index);
    if (consumed.size() >= 8 && consumed[4] == 2 && !same_but_flag_byte(saved, consumed))
        return "saving a loaded version 2 file does not reproduce it";
    // A version 3 file whose ids turn out to be plain slots is saved as
    // version 2; one that still needs version 3 is reproduced.
    if (consumed.size() >= 8 && consumed[4] == 3 && saved[4] == 3 && !same_but_flag_byte(saved, consumed))
        return "saving a loaded version 3 file does not reproduce it";
    // A version 4 file of an inner-product metric is reproduced; one that
    // says L2 is saved as version 2 or 3.
    if (consumed.size() >= 8 && consumed[4] == 4 && saved[4] == 4 && !same_but_flag_byte(saved, consumed))
        return "saving a loaded version 4 file does not reproduce it";
    if (consumed.size() >= 10 && consumed[4] == 4 && (saved[4] == 4) != (consumed[9] != 0))
        return "a loaded version 4 file is saved in the wrong version";
    // A version 5 file that still holds a scalar quantizer is reproduced.
    if (consumed.size() >= 8 && consumed[4] == 5 && saved[4] == 5 && !same_but_flag_byte(saved, consumed))
        return "saving a loaded version 5 file does not reproduce it";
    try {
        std::istringstream in(saved, std::ios::binary);
        auto again = tarn::load_index(in);
        if (save_bytes(*again) != saved) return "saved file does not load back to the same bytes";
        if (in.peek() != std::char_traits<char>::eof()) return "reload left bytes unread";
    } catch (const std::exception& e) {
        return std::string("saved file does not load back: ") + e.what();
    }
    if (index.dim() > kMaxExerciseDim) return {};
    try {
        if (auto e = detail_checks::run_all_modes(index); !e.empty()) return e;
        if (index.memory_mapped()) {
            try {
                index.compact();
            } catch (const std::runtime_error&) {
                return {};
            }
            return "a memory-mapped index was compacted";
        }
        return detail_checks::compact_keeps_answers(index);
    } catch (const std::exception& e) {
        return std::string("exercising the loaded index threw: ") + e.what();
    }
}

}  // namespace tarn::samples
