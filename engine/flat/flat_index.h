// Exact index: every vector in one contiguous row array, scanned in full.
//
// Holds slots() rows of dim() floats in slot order, each row's squared norm,
// and an id map of the same slots. Invariants: the row and norm arrays hold
// exactly slots() entries (an add that fails changes none) in room grown
// geometrically, so single-row adds cost O(1) amortised; removals are
// tombstones (the row stays, flagged deleted in the id map, and no search
// returns it) until compact() drops them.
//
// Threading (Index's rule): query, query_batch, get, save and the size
// accessors may run concurrently with each other; add, add_batch, remove and
// compact need exclusive access. Loaded from a mapped file, the rows are
// borrowed from the mapping and the norms are computed on the first batch
// that needs them (row_norms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/mapped_index.h"
#include "core/row_store.h"

namespace tarn {

namespace detail {
class Progress;
}  // namespace detail

class FlatIndex : public MappedIndex {
public:
    // capacity: vectors to reserve room for up front (no slot is created).
    FlatIndex(std::size_t dim, std::size_t capacity, bool custom_ids, Metric metric = Metric::L2);

    std::vector<float> get(std::span<const std::int64_t> ids) const override;
    void save(std::ostream& out) const override;
    std::size_t dim() const override;
    std::vector<std::size_t> storage_capacities() const override;

    // Reads the body that follows the file header; `version` and `metric` are
    // the header's.
    static std::unique_ptr<FlatIndex> load_body(std::istream& in, std::uint32_t version, Metric metric = Metric::L2);

    // Batch size and dimension from which query_batch prefilters candidates
    // with BLAS products over tiles of queries and rows (see flat_index.cpp).
    static constexpr std::size_t kPrefilterMinDim = 16;
    static constexpr std::size_t kPrefilterMinQueries = 8;

protected:
    // Exact over every live row (or, filtered, over the permitted live rows:
    // the answer of a FlatIndex holding only those rows, with the same ids).
    // A single query scans the rows; batches of kPrefilterMinQueries or more
    // at kPrefilterMinDim dimensions or more prefilter candidates with BLAS
    // products over tiles of queries and rows, and re-score them exactly.
    // Batch rows whose filters leave, on average, a large share of the rows
    // take the prefiltered path with the filters applied; sparser ones are
    // scored row by row over their permitted rows only.
    std::vector<std::vector<Neighbor>> search(Form form, const float* queries, std::size_t n, std::size_t k,
                                              const SlotFilter* const* filters) const override;
    void do_add(std::span<const float> data) override;
    void do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) override;
    std::size_t do_remove(std::span<const std::int64_t> ids) override;
    void do_compact(bool renumber) override;
    void save_versioned(std::ostream& out, std::uint32_t version) const override;

private:
    // The prefiltered batch path for n queries, answers into results[0, n);
    // filters is null or holds a filter (or null) per query. Needs
    // cap < size() and sizes within the BLAS limits.
    void query_batch_prefiltered(const float* queries, std::size_t n, std::size_t cap, std::vector<Neighbor>* results,
                                 detail::Progress& progress, const SlotFilter* const* filters = nullptr) const;
    // The plans behind search(): one query, unfiltered or filtered, and
    // batches.
    std::vector<Neighbor> search_one(const float* x, std::size_t k) const;
    std::vector<Neighbor> search_one_filtered(const float* x, std::size_t k, const SlotFilter& filter) const;
    std::vector<std::vector<Neighbor>> search_batch(const float* queries, std::size_t n, std::size_t k) const;
    std::vector<std::vector<Neighbor>> search_batch_filtered(const float* queries, std::size_t n, std::size_t k,
                                                             const SlotFilter* const* filters) const;
    // Computes the norms of the last `rows` rows of rows_ (not yet in norms_).
    void append_norms(std::size_t rows);
    // norms_, complete: an index over a mapped file computes them on the
    // first call (thread-safe), so that loading it reads no row.
    const std::vector<float>& row_norms() const;

    std::size_t dim_;
    detail::RowStore rows_;  // slots() rows of dim_ floats, slot order
    // Squared norm of each row (detail::squared_norm), kept with the
    // rows so a prefiltered batch need not read every row to bound its error.
    std::vector<float> norms_;
    mutable std::once_flag norms_once_;  // mapped rows only: norms_ filled on first need
};

}  // namespace tarn
