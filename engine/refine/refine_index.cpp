#include "refine/refine_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "kernels/distance.h"
#include "search/row_scoring.h"
#include "search/selection.h"
#include "flat/flat_index.h"
#include "hnsw/hnsw_index.h"
#include "ivf/ivf_index.h"
#include "core/parallel.h"
#include "core/sizes.h"
#include "io/mapped_file.h"
#include "io/serialize.h"

namespace tarn {

namespace {

using detail::Candidate;

using detail::saturating_mul;

}  // namespace

RefineIndex::RefineIndex(Index& base, std::size_t k_factor, bool custom_ids)
    : MappedIndex(custom_ids, base.metric()), base_(&base), k_factor_(k_factor), vectors_(base.dim()) {
    // The wrapper adds through its base: a read-only base could never take a row.
    base.check_not_memory_mapped();
    if (base.slots() != 0) throw std::invalid_argument("base index must be empty");
    if (k_factor == 0) throw std::invalid_argument("k_factor must be >= 1");
    if (base.custom_ids()) throw std::invalid_argument("base index must not use custom ids");
    // An empty index compacted after holding vectors would go on numbering
    // from where it was, and the wrapper relies on base ids being its slots.
    if (!base.ids_are_slots())
        throw std::invalid_argument("base index must not have held vectors before (it was compacted)");
    // Test and set in one step, so two wrappers racing for one base cannot
    // both succeed.
    if (base.wrapped_.exchange(true))
        throw std::invalid_argument("base index is already wrapped by another RefineIndex");
}

RefineIndex::RefineIndex(LoadTag, std::unique_ptr<Index> base, std::size_t k_factor)
    : MappedIndex(false, base->metric()),
      owned_base_(std::move(base)),
      base_(owned_base_.get()),
      k_factor_(k_factor),
      vectors_(base_->dim()) {
    base_->wrapped_.store(true);
}

RefineIndex::~RefineIndex() {
    if (base_ != nullptr) base_->wrapped_.store(false);
}

void RefineIndex::set_k_factor(std::size_t k_factor) {
    if (k_factor == 0) throw std::invalid_argument("k_factor must be >= 1");
    k_factor_ = k_factor;
}

void RefineIndex::check_saveable() const {
    if (dynamic_cast<const RefineIndex*>(base_) != nullptr)
        throw std::invalid_argument(
            "cannot save a RefineIndex whose base is another RefineIndex: such a file cannot be loaded");
    if (dynamic_cast<const FlatIndex*>(base_) == nullptr && dynamic_cast<const IVFIndex*>(base_) == nullptr &&
        dynamic_cast<const HNSWIndex*>(base_) == nullptr)
        throw std::invalid_argument(
            "cannot save a RefineIndex whose base is neither a FlatIndex nor an IVFIndex: "
            "such a file cannot be loaded");
}

// Both insertions follow one pattern. The id map checks the ids before
// anything changes; the rows are then copied into room grown geometrically,
// a step of progress every 64 MiB; the base last validates and stores them
// (its own steps), its check before the commit the last step of the whole
// call. If the base refuses or a step stops the call, the copy and the id
// map's new slots are taken back, so base and wrapper keep equal slot
// counts; once the base has returned, nothing is left that can fail.
template <class InsertIntoBase>
void RefineIndex::insert(std::span<const float> rows, std::size_t n, const std::int64_t* ids,
                         InsertIntoBase&& insert_into_base) {
    const std::uint64_t old_slots = id_map_.slots();
    id_map_.add(n, ids);
    try {
        detail::Progress copying("copy", "rows", n);
        vectors_.reserve(static_cast<std::size_t>(old_slots) + n);
        vectors_.append_in_steps(rows.data(), n, copying, [](std::size_t) {});
        const GenerationBump bump{*base_};
        insert_into_base();
    } catch (...) {
        vectors_.truncate(static_cast<std::size_t>(old_slots));
        id_map_.truncate(old_slots);
        throw;
    }
}

void RefineIndex::do_add(std::span<const float> data) {
    const auto row = data.first(base_->dim());
    insert(row, 1, nullptr, [&] { base_->do_add(row); });
}

void RefineIndex::do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    const auto rows = data.first(n * base_->dim());
    insert(rows, n, ids, [&] { base_->do_add_batch(rows, n, nullptr); });
}

std::size_t RefineIndex::do_remove(std::span<const std::int64_t> ids) {
    std::vector<std::uint32_t> removed;
    removed.reserve(ids.size());
    std::vector<std::int64_t> base_ids;
    base_ids.reserve(ids.size());
    const std::size_t count = id_map_.remove(ids, &removed);
    for (const std::uint32_t s : removed) base_ids.push_back(static_cast<std::int64_t>(s));
    const GenerationBump bump{*base_};
    // The base numbers its entries by slot; it is told even when nothing was
    // removed, and its own count is not needed.
    base_->do_remove(base_ids);
    return count;
}

std::vector<Neighbor> RefineIndex::rerank(std::span<const float> q, const std::vector<Neighbor>& candidates,
                                          std::size_t k) const {
    const std::size_t d = base_->dim();
    const std::uint64_t slots = id_map_.slots();
    // Every candidate is checked even when none is kept (k == 0).
    detail::TopK top(std::max<std::size_t>(1, std::min(k, candidates.size())));
    // Candidate rows are scattered over the copy; the scorer prefetches each
    // one and scores it four at a time a group later, so the reads overlap.
    detail::RowScorer scorer(metric(), vectors_.data(), d, q.data(), top);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Neighbor& c = candidates[i];
        if (c.id < 0 || static_cast<std::uint64_t>(c.id) >= slots)
            throw std::invalid_argument("rerank: candidate id is not a slot of this index");
        const auto s = static_cast<std::uint64_t>(c.id);
        // A base built by this wrapper never returns a slot the wrapper has
        // deleted; a damaged file could pair a base and an id map that
        // disagree, and the wrapper's own flags decide.
        if (id_map_.is_deleted(s)) continue;
        scorer.push(s);
    }
    scorer.finish();
    if (k == 0) return {};
    return top.finish([this](std::uint64_t slot) { return id_map_.id_of(slot); });
}

std::vector<std::vector<Neighbor>> RefineIndex::search(Form form, const float* queries, std::size_t n, std::size_t k,
                                                       const SlotFilter* const* filters) const {
    const std::uint64_t live = id_map_.live();
    if (live == 0) return std::vector<std::vector<Neighbor>>(n);
    // k * k_factor saturates instead of wrapping to a small number.
    const std::size_t fetch = static_cast<std::size_t>(std::min<std::uint64_t>(live, saturating_mul(k, k_factor_)));
    const std::size_t d = base_->dim();
    // The queries are in the stored form already: the base is asked through
    // its search(), never through an entry that would normalise them again.
    if (form == Form::single) {
        const std::span<const float> x(queries, d);
        std::vector<std::vector<Neighbor>> one = base_->search(Form::single, queries, 1, fetch, filters);
        one[0] = rerank(x, one[0], k);
        return one;
    }
    const std::span<const float> data(queries, n * d);
    const std::vector<std::vector<Neighbor>> candidates = base_->search(Form::batch, queries, n, fetch, filters);
    detail::Progress progress("re-rank", "queries", n);
    return rerank_batch(data, n, candidates, k, &progress);
}

std::vector<std::vector<Neighbor>> RefineIndex::rerank_batch(std::span<const float> data, std::size_t n,
                                                             const std::vector<std::vector<Neighbor>>& candidates,
                                                             std::size_t k, detail::Progress* progress) const {
    const std::size_t d = base_->dim();
    const std::uint64_t slots = id_map_.slots();
    std::vector<std::vector<Neighbor>> results(n);
    // Where every row's candidates start in one run of distances.
    std::vector<std::size_t> start(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (const Neighbor& c : candidates[i])
            if (c.id < 0 || static_cast<std::uint64_t>(c.id) >= slots)
                throw std::invalid_argument("rerank: candidate id is not a slot of this index");
        start[i + 1] = start[i] + candidates[i].size();
    }
    const std::size_t pairs = start[n];
    // Pairs are grouped by slot with a 32-bit count per slot; when the copy
    // has far more slots than the batch has pairs (or the batch more pairs
    // or rows than those counts hold), each row re-ranks on its own.
    constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
    if (n == 0 || slots > 8 * static_cast<std::uint64_t>(pairs) + 65536 || pairs > kMaxCount || n > kMaxCount) {
        detail::parallel_for(n, [&](std::size_t i) {
            results[i] = rerank(data.subspan(i * d, d), candidates[i], k);
            if (progress != nullptr) progress->advance(1);
        });
        return results;
    }

    // (row, pair) of every live candidate, by slot: the pairs of slot s are
    // [first[s], first[s + 1]) in row order.
    std::vector<std::uint32_t> first(static_cast<std::size_t>(slots) + 1, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (const Neighbor& c : candidates[i])
            if (!id_map_.is_deleted(static_cast<std::uint64_t>(c.id))) ++first[static_cast<std::size_t>(c.id) + 1];
    for (std::size_t s = 0; s < slots; ++s) first[s + 1] += first[s];
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    std::vector<std::uint32_t> row_of(first[slots]);
    std::vector<std::size_t> pair_of(first[slots]);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < candidates[i].size(); ++j) {
            const auto s = static_cast<std::size_t>(candidates[i][j].id);
            if (id_map_.is_deleted(s)) continue;
            const std::uint32_t at = fill[s]++;
            row_of[at] = static_cast<std::uint32_t>(i);
            pair_of[at] = start[i] + j;
        }

    // Exact distances, slot by slot: each stored row is read once and scored
    // against the batch rows holding it, four at a time while four remain
    // (the same floats as one at a time).
    std::vector<float> dist(pairs);
    constexpr std::size_t kSlotsPerTask = 256;
    const std::size_t tasks = (static_cast<std::size_t>(slots) + kSlotsPerTask - 1) / kSlotsPerTask;
    detail::parallel_for(tasks, [&](std::size_t t) {
        if (progress != nullptr) progress->check();
        const std::size_t s_end = std::min<std::size_t>(slots, (t + 1) * kSlotsPerTask);
        for (std::size_t s = t * kSlotsPerTask; s < s_end; ++s) {
            const float* v = vectors_.data() + s * d;
            const std::uint32_t p0 = first[s];
            detail::score_each(
                metric(), v, d, first[s + 1] - p0,
                [&](std::size_t j) { return data.data() + static_cast<std::size_t>(row_of[p0 + j]) * d; },
                [&](std::size_t j, float dj) { dist[pair_of[p0 + j]] = dj; });
        }
    });

    // Each row's best k, as rerank() keeps them.
    detail::parallel_for(n, [&](std::size_t i) {
        const std::vector<Neighbor>& cand = candidates[i];
        detail::TopK top(std::max<std::size_t>(1, std::min(k, cand.size())));
        for (std::size_t j = 0; j < cand.size(); ++j) {
            const auto s = static_cast<std::uint64_t>(cand[j].id);
            if (id_map_.is_deleted(s)) continue;
            top.offer(detail::Candidate{dist[start[i] + j], s});
        }
        if (k != 0) results[i] = top.finish([this](std::uint64_t slot) { return id_map_.id_of(slot); });
        if (progress != nullptr) progress->advance(1);
    });
    return results;
}

std::vector<std::vector<Neighbor>> RefineIndex::query_base_batch(std::span<const float> data, std::size_t n,
                                                                std::size_t fetch,
                                                                const SlotFilter* const* filters) const {
    if (id_map_.live() == 0) return std::vector<std::vector<Neighbor>>(n);
    std::vector<float> buffer;
    std::vector<std::vector<Neighbor>> candidates =
        base_->search(Form::batch, stored_form(data.data(), n, buffer), n, fetch, filters);
    for (std::vector<Neighbor>& row : candidates) {
        // Base ids are slots; the wrapper's deletion flags decide, as in rerank.
        std::size_t kept = 0;
        for (const Neighbor& c : row) {
            if (c.id < 0 || static_cast<std::uint64_t>(c.id) >= id_map_.slots()) continue;
            const auto s = static_cast<std::uint64_t>(c.id);
            if (id_map_.is_deleted(s)) continue;
            row[kept++] = Neighbor{id_map_.id_of(s), c.distance};
        }
        row.resize(kept);
    }
    return candidates;
}

std::vector<std::vector<Neighbor>> RefineIndex::rerank_ids_batch(std::span<const float> data, std::size_t n,
                                                                const std::int64_t* ids, std::size_t m,
                                                                std::size_t k) const {
    std::vector<std::vector<Neighbor>> slots(n);
    for (std::size_t i = 0; i < n; ++i) {
        slots[i].reserve(m);
        for (std::size_t j = 0; j < m; ++j) {
            if (const auto s = id_map_.find(ids[i * m + j]))
                slots[i].push_back(Neighbor{static_cast<std::int64_t>(*s), 0.0f});
        }
    }
    std::vector<float> buffer;
    const float* rows = stored_form(data.data(), n, buffer);
    return rerank_batch(std::span<const float>(rows, n * dim()), n, slots, k, nullptr);
}

std::vector<float> RefineIndex::get(std::span<const std::int64_t> ids) const {
    return vectors_.gather(ids, id_map_);
}

void RefineIndex::do_compact(bool renumber) {
    // Wrapper and base delete the same slots, so compacting both keeps slot s
    // of one paired with slot s of the other; the base is renumbered so that
    // its ids stay the wrapper's slots. Everything of the wrapper is built
    // first (the copy in steps of progress of 64 MiB of rows): once the base has
    // compacted (all or nothing by itself, its check before the commit the
    // last step of the call), nothing left can throw.
    std::vector<float> vectors;
    {
        detail::Progress progress("compact", "rows", id_map_.slots());
        vectors = vectors_.live_rows(id_map_, progress, [](std::uint64_t) {});
    }
    detail::IdMap map = id_map_.compacted(renumber);
    const GenerationBump bump{*base_};
    base_->do_compact(true);
    vectors_.assign(std::move(vectors));
    id_map_ = std::move(map);
}

std::vector<std::size_t> RefineIndex::storage_capacities() const {
    std::vector<std::size_t> out{vectors_.capacity()};
    id_map_.append_capacities(out);
    const std::vector<std::size_t> base = base_->storage_capacities();
    out.insert(out.end(), base.begin(), base.end());
    return out;
}

std::uint32_t RefineIndex::file_version() const {
    // The nested base file carries the same version as the wrapper's.
    // A base with a scalar quantizer needs version 5 whatever the metric.
    return metric() == Metric::L2 ? std::max(id_map_.file_version(), base_->file_version())
                                  : std::max(detail::kMetricFormatVersion, base_->file_version());
}

void RefineIndex::save(std::ostream& out) const { save_versioned(out, file_version()); }

void RefineIndex::save_versioned(std::ostream& out, std::uint32_t version) const {
    check_saveable();
    detail::write_header(out, detail::FileKind::Refine, version, metric());
    detail::write_pod<std::uint64_t>(out, k_factor_);
    detail::write_pod<std::uint64_t>(out, id_map_.slots());
    base_->save_versioned(out, version);
    detail::write_vec(out, vectors_.values());
    id_map_.save(out, version);
}

std::size_t RefineIndex::dim() const { return base_->dim(); }

std::unique_ptr<RefineIndex> RefineIndex::load_body(std::istream& in, std::uint32_t version, Metric metric) {
    const auto k_factor = detail::read_pod<std::uint64_t>(in);
    const auto n = detail::read_pod<std::uint64_t>(in);
    if (k_factor == 0) detail::throw_corrupt("invalid RefineIndex shape");

    const detail::Header nested = detail::read_header(in);
    std::unique_ptr<Index> base;
    switch (nested.kind) {
        case static_cast<std::uint8_t>(detail::FileKind::Flat):
        case static_cast<std::uint8_t>(detail::FileKind::IVF):
        case static_cast<std::uint8_t>(detail::FileKind::HNSW):
            if (nested.version != version) detail::throw_corrupt("RefineIndex base has a different format version");
            if (nested.metric != metric) detail::throw_corrupt("RefineIndex base has a different metric");
            if (nested.kind == static_cast<std::uint8_t>(detail::FileKind::Flat))
                base = FlatIndex::load_body(in, version, metric);
            else if (nested.kind == static_cast<std::uint8_t>(detail::FileKind::IVF))
                base = IVFIndex::load_body(in, version, metric);
            else
                base = HNSWIndex::load_body(in, version, metric);
            break;
        case static_cast<std::uint8_t>(detail::FileKind::Refine):
            // Refused without recursing: a chain of nested wrappers in a
            // hostile file cannot exhaust the stack.
            if (nested.version != version) detail::throw_corrupt("RefineIndex base has a different format version");
            detail::throw_corrupt("RefineIndex base must be Flat or IVF");
        default:
            throw std::runtime_error("unknown index kind");
    }
    if (base->custom_ids()) detail::throw_corrupt("RefineIndex base must not use custom ids");
    if (!base->ids_are_slots()) detail::throw_corrupt("RefineIndex base ids must be its slots");
    const std::uint64_t dim = base->dim();
    if (base->slots() != n || (dim != 0 && n > std::numeric_limits<std::uint64_t>::max() / dim))
        detail::throw_corrupt("invalid RefineIndex shape");
    // Used in place from a mapped file, like the base's own arrays.
    detail::Section<float> vectors = detail::read_section<float>(in, n * dim);
    if (vectors.size() != n * dim) detail::throw_corrupt("unexpected number of vectors");

    std::unique_ptr<RefineIndex> index(new RefineIndex(LoadTag{}, std::move(base), static_cast<std::size_t>(k_factor)));
    index->vectors_.assign(std::move(vectors));
    index->id_map_ = detail::IdMap::load(in, n, version);
    // The base holds exactly the wrapper's live slots: a file in which the two
    // disagree on any row (not only on how many are live) cannot have been
    // written by save, and would hide live rows from queries.
    if (index->base_->size() != index->id_map_.live()) detail::throw_corrupt("invalid RefineIndex shape");
    const auto* base_map = dynamic_cast<const MappedIndex*>(index->base_);
    for (std::uint64_t s = 0; s < n; ++s) {
        const bool base_deleted = base_map->is_deleted(s);
        if (base_deleted != index->id_map_.is_deleted(s)) detail::throw_corrupt("invalid RefineIndex shape");
    }
    return index;
}

}  // namespace tarn
