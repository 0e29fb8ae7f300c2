// Re-ranking wrapper: asks an approximate base for k * k_factor candidates and
// re-ranks them with exact distances from its own full-precision copy.
//
// Holds a base (owned when loaded, borrowed otherwise), a full-precision copy
// of every row in slot order and its own id map (the caller's ids; the base
// numbers its entries by slot and never has custom ids). Invariants: wrapper
// slots equal base slots, and the same slots are deleted on both sides;
// vectors reach the base only through the wrapper (the base is marked
// wrapped for the wrapper's lifetime and refuses direct add and remove);
// removals are tombstones on both sides until compact() drops them from both
// together (the base renumbered so that its ids stay the wrapper's slots).
//
// Threading (Index's rule), over the wrapper and its base together: query,
// query_batch, rerank, get, save and the accessors may run concurrently with
// each other and with reads of the base; add, add_batch, remove, compact and
// set_k_factor need exclusive access to both (the Python layer locks wrapper,
// then base).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <vector>

#include "core/mapped_index.h"
#include "core/row_store.h"

namespace tarn::detail {
class Progress;
}

namespace tarn {

class RefineIndex : public MappedIndex {
public:
    // Wraps base (which must outlive the wrapper) and marks it wrapped. The
    // base must be empty and number its entries by slot (not a compacted
    // index that once held vectors).
    RefineIndex(Index& base, std::size_t k_factor, bool custom_ids);
    ~RefineIndex() override;

    std::vector<float> get(std::span<const std::int64_t> ids) const override;
    void save(std::ostream& out) const override;
    std::size_t dim() const override;
    std::vector<std::size_t> storage_capacities() const override;

    std::vector<Neighbor> rerank(std::span<const float> q, const std::vector<Neighbor>& candidates,
                                 std::size_t k) const;
    // The two halves of query_batch, for a caller that merges candidates of
    // several wrappers before re-ranking (an index split into shards):
    // the base's `fetch` best candidates of each row as (this wrapper's id,
    // approximate distance), nearest first; then, for each row i, the exact
    // k best among ids[i * m .. i * m + m), skipping ids of no live vector
    // here (so -1 padding is ignored). Both only read, like query_batch.
    // filters: null, or a filter (or null) per row restricting the base's
    // candidates, as in query_batch_filtered.
    std::vector<std::vector<Neighbor>> query_base_batch(std::span<const float> data, std::size_t n,
                                                        std::size_t fetch,
                                                        const SlotFilter* const* filters = nullptr) const;
    std::vector<std::vector<Neighbor>> rerank_ids_batch(std::span<const float> data, std::size_t n,
                                                        const std::int64_t* ids, std::size_t m,
                                                        std::size_t k) const;
    void set_k_factor(std::size_t k_factor);
    std::size_t k_factor() const { return k_factor_; }
    Index& base() const { return *base_; }
    bool owns_base() const { return owned_base_ != nullptr; }
    // Throws std::invalid_argument unless the base is a FlatIndex, an
    // IVFIndex or an HNSWIndex: a file nesting any other base could never be
    // loaded back.
    // save() and save_index() call it before writing anything.
    void check_saveable() const;

    static std::unique_ptr<RefineIndex> load_body(std::istream& in, std::uint32_t version, Metric metric = Metric::L2);

protected:
    // The base's k * k_factor best of each query (saturating; at most the
    // live count), re-ranked exactly. Filters restrict the base's
    // candidates (base slots are this index's slots) before re-ranking, so k
    // come back whenever the base scans k permitted live rows; the base
    // checks that they cover its slots.
    std::vector<std::vector<Neighbor>> search(Form form, const float* queries, std::size_t n, std::size_t k,
                                              const SlotFilter* const* filters) const override;
    void do_add(std::span<const float> data) override;
    void do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) override;
    std::size_t do_remove(std::span<const std::int64_t> ids) override;
    void do_compact(bool renumber) override;
    std::uint32_t file_version() const override;
    void save_versioned(std::ostream& out, std::uint32_t version) const override;

private:
    // rerank() of every row i's candidates[i], with the same answers, but
    // each candidate row read once for all the rows of the batch that hold
    // it (re-ranking reads rows scattered over the copy, and a batch's rows
    // share many candidates). progress, if any, advances by rows.
    std::vector<std::vector<Neighbor>> rerank_batch(std::span<const float> data, std::size_t n,
                                                    const std::vector<std::vector<Neighbor>>& candidates,
                                                    std::size_t k, detail::Progress* progress) const;
    struct LoadTag {};
    RefineIndex(LoadTag, std::unique_ptr<Index> base, std::size_t k_factor);
    template <class InsertIntoBase>
    void insert(std::span<const float> rows, std::size_t n, const std::int64_t* ids,
                InsertIntoBase&& insert_into_base);

    std::unique_ptr<Index> owned_base_;
    Index* base_ = nullptr;
    std::size_t k_factor_ = 1;
    detail::RowStore vectors_;  // the exact copy, slot order
};

}  // namespace tarn
