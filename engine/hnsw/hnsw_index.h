// Graph index: a hierarchical navigable small-world graph (Malkov and
// Yashunin) over full-precision rows, searched greedily from one entry point.
//
// Holds slots() rows of dim() floats in slot order (one contiguous array),
// the link graph of hnsw/hnsw_graph.h (a level per node, 2M links per node on
// level 0, M per node and level above) and an id map of the same slots.
// Levels are drawn from (seed, slot) alone. No training.
//
// Invariants: rows, levels and level-0 blocks hold exactly slots() entries
// and the graph is valid (HnswGraph::validate); removals are tombstones
// that stay in the graph, traversable but never returned, until compact()
// drops them and repairs the links that led to them. Every add, remove and
// compact is all or nothing.
//
// Answers: distances are pair_distance of the stored row and the query, ranked
// by (distance, slot). A search descends the upper levels greedily and
// searches level 0 best-first with ef = max(ef_search(), k); only live
// (and permitted) nodes enter the answer, so k results come back whenever k
// such vectors exist (an exact scan over them makes up a graph search that
// comes up short). Exact scans also answer outright where the graph could
// not narrow the search: at most ef slots, or few eligible rows (see
// kScanRatio). A batch row answers exactly as the same query alone
// (one routine per query). Unlike the exact kinds, compact() keeps every id
// but may change approximate answers: the repaired graph is another graph.
//
// Progress (core/parallel.h): an add reports stage "graph" in rows inserted;
// compact() reports "compact" in slots read, then "repair" in live nodes
// relinked; a batch query reports "query" in queries.
//
// Threading (Index's rule): query, query_batch (and their filtered forms),
// get, save and the accessors may run concurrently with each other; add,
// add_batch, remove, compact and set_ef_search need exclusive access. An add
// inserts its rows on the engine's worker threads (core/parallel.h); with
// one thread the same rows and seed give the same graph, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <vector>

#include "core/mapped_index.h"
#include "core/row_store.h"
#include "hnsw/hnsw_graph.h"
#include "hnsw/hnsw_layer.h"

namespace tarn {

class HNSWIndex : public MappedIndex {
public:
    // Throws std::invalid_argument for dim 0 ("dim must be >= 1"), M outside
    // [2, 1024] ("M must be in [2, 1024]") or ef_construction 0
    // ("ef_construction must be >= 1").
    HNSWIndex(std::size_t dim, std::size_t M = 16, std::size_t ef_construction = 200, Metric metric = Metric::L2,
              bool custom_ids = false, std::uint64_t seed = 0);
    ~HNSWIndex() override;

    // Links per node per level above 0 (2M on level 0).
    std::size_t M() const { return graph_.m(); }
    // Candidates kept while inserting a node.
    std::size_t ef_construction() const { return ef_construction_; }
    // Candidates kept while searching level 0 (at least k); default 64.
    std::size_t ef_search() const { return ef_search_; }
    // Throws std::invalid_argument "ef_search must be >= 1" for 0.
    void set_ef_search(std::size_t ef_search);
    // Sets ef_search to the smallest value from k up whose recall@k over the
    // n queries (in the caller's form) reaches target_recall, and returns it
    // (see detail::tune_setting, search/tuning.h). truth: n rows of truth_k
    // true ids, or null for the exact answers (the rows are stored exactly;
    // ef_search >= live / 2M + 1 scans every live row). Throws
    // std::invalid_argument, with ef_search unchanged, when even that falls
    // short, and for an empty index.
    std::size_t tune(std::span<const float> queries, std::size_t n, std::size_t k, double target_recall,
                     const std::int64_t* truth = nullptr, std::size_t truth_k = 0);
    std::uint64_t seed() const { return seed_; }

    // The graph, read-only (levels, links, entry point): for inspection and
    // tests. Valid until the next change of the index.
    const detail::HnswGraph& graph() const { return graph_; }
    // Bytes allocated for the rows and the graph (not the id map, nor the
    // scratch of searches in flight or idle: 2 bytes per slot per
    // concurrent search).
    std::size_t memory_bytes() const { return rows_.capacity() * sizeof(float) + graph_.bytes(); }

    std::vector<float> get(std::span<const std::int64_t> ids) const override;
    void save(std::ostream& out) const override;
    std::size_t dim() const override { return rows_.dim(); }
    // Rows, then the graph's levels, level-1 offsets, level-0 and upper
    // blocks, then the id map's.
    std::vector<std::size_t> storage_capacities() const override;

    // Reads the body that follows the file header; `version` and `metric` are
    // the header's.
    static std::unique_ptr<HNSWIndex> load_body(std::istream& in, std::uint32_t version, Metric metric = Metric::L2);

    static constexpr std::size_t kMaxM = 1024;
    static constexpr std::size_t kDefaultEfSearch = 64;
    // A search scans its eligible rows (live, and permitted by the filter)
    // exactly instead of walking the graph when
    //     eligible^2 < kScanRatio * ef * slots * 2M,
    // that is when the rows are few or a small share of the slots (see
    // hnsw_search.cpp for the measurements behind the constant).
    static constexpr double kScanRatio = 1.0;

protected:
    std::vector<std::vector<Neighbor>> search(Form form, const float* queries, std::size_t n, std::size_t k,
                                              const SlotFilter* const* filters) const override;
    void do_add(std::span<const float> data) override;
    void do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) override;
    std::size_t do_remove(std::span<const std::int64_t> ids) override;
    void do_compact(bool renumber) override;
    void save_versioned(std::ostream& out, std::uint32_t version) const override;

private:
    struct Build;  // one add's shared state (hnsw_build.cpp)

    // One query: the answer search() gives for row x under filter (null:
    // none).
    std::vector<Neighbor> search_one(const float* x, std::size_t k, const SlotFilter* filter) const;
    // The k best eligible rows by an exact scan.
    std::vector<Neighbor> scan_exact(const float* x, std::size_t k, std::uint64_t eligible,
                                     const SlotFilter* filter) const;
    // Inserts node s into the graph (INSERT).
    void insert(Build& build, std::uint32_t s, detail::SearchScratch& scratch);
    // Adds q = s to the list of node e on level l, shrinking a full list
    // with the heuristic.
    void link_back(Build& build, std::uint32_t e, std::uint32_t s, unsigned l, detail::SearchScratch& scratch);
    detail::GraphView view(const detail::StripeLocks* locks) const {
        return detail::GraphView{graph_, rows_.data(), rows_.dim(), metric(), locks};
    }

    std::size_t ef_construction_;
    std::size_t ef_search_ = kDefaultEfSearch;
    std::uint64_t seed_;
    detail::RowStore rows_;  // slots() rows, slot order
    detail::HnswGraph graph_;
    mutable detail::ScratchPool scratch_;
};

}  // namespace tarn
