// The graph walks every HNSW operation is made of: the greedy descent
// through the upper levels, the best-first search of one level, and the
// neighbour-selection heuristic; with the per-search scratch (visited tags,
// heaps, link buffers) and the pool it is borrowed from.
//
// Distances are pair_distance / pair_distance_x4 of the stored rows (the
// same floats either way) and candidates are ranked by candidate_less
// (distance, then slot), so a walk's outcome depends only on the graph and
// the query, never on scheduling.
//
// Threading: a walk only reads the graph. Queries walk without locks (no
// writer runs beside them). Inserting workers walk while others link new
// nodes: they pass the stripe locks, and every block is copied under its
// node's lock before its links are followed. Scratch belongs to one walk at
// a time; the pool is synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/id_map.h"
#include "kernels/metric.h"
#include "core/slot_filter.h"
#include "hnsw/hnsw_graph.h"
#include "search/selection.h"

namespace tarn::detail {

// Locks over the nodes' blocks while workers insert: node s's blocks are
// guarded by lock s mod kStripes. A worker holds at most one at a time.
class StripeLocks {
public:
    static constexpr std::size_t kStripes = 1024;
    StripeLocks() : locks_(new std::mutex[kStripes]) {}
    std::mutex& of(std::uint64_t s) const { return locks_[s % kStripes]; }

private:
    std::unique_ptr<std::mutex[]> locks_;
};

// The rows and graph a walk reads. locks: null for queries, the stripes
// while workers insert.
struct GraphView {
    const HnswGraph& graph;
    const float* rows;
    std::size_t dim;
    Metric metric;
    const StripeLocks* locks;

    const float* row(std::uint64_t s) const { return rows + s * dim; }
};

// Which nodes a level-0 search may return: all of them (ids null, during
// construction), or the live ones among those filter permits (null: all).
struct Eligible {
    const IdMap* ids = nullptr;
    const SlotFilter* filter = nullptr;
    bool operator()(std::uint64_t s) const {
        if (ids == nullptr) return true;
        if (filter != nullptr && !filter->allows(s)) return false;
        return !ids->is_deleted(s);
    }
};

// One walk's working storage, reused across walks.
class SearchScratch {
public:
    // Starts a walk over `nodes` nodes: nothing is visited.
    void begin(std::uint64_t nodes);
    // Marks s visited; false when it already was.
    bool visit(std::uint64_t s) {
        if (tags_[s] == epoch_) return false;
        tags_[s] = epoch_;
        return true;
    }

    std::vector<Candidate> frontier;  // min-heap of nodes to expand
    std::vector<Candidate> nearest;   // max-heap of the best eligible nodes (at most ef)
    std::vector<std::uint32_t> links;  // a copied block's links (read_links' buffer)
    std::vector<std::uint32_t> fresh;  // the unvisited ones among them
    std::vector<Candidate> found;      // a search's result, ascending
    std::vector<Candidate> selected;   // heuristic output
    std::vector<Candidate> pruned;     // heuristic: candidates turned away
    std::vector<Candidate> entries;    // inserting: the next level's entry points
    std::vector<std::uint32_t> targets;  // inserting: the nodes to link back to

    // Bytes of visited tags held.
    std::size_t tag_bytes() const { return tags_.capacity() * sizeof(std::uint16_t); }

private:
    // Epoch tags: node s is visited when tags_[s] == epoch_; a new walk bumps
    // the epoch and clears the tags only when it wraps around.
    std::vector<std::uint16_t> tags_;
    std::uint16_t epoch_ = 0;
};

// Scratch for concurrent walks: each walk leases one and returns it.
class ScratchPool {
public:
    class Lease {
    public:
        Lease(ScratchPool& pool, std::unique_ptr<SearchScratch> s) : pool_(pool), s_(std::move(s)) {}
        ~Lease() { pool_.give_back(std::move(s_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        SearchScratch& operator*() const { return *s_; }
        SearchScratch* operator->() const { return s_.get(); }

    private:
        ScratchPool& pool_;
        std::unique_ptr<SearchScratch> s_;
    };

    Lease lease();
    // Frees every idle scratch (after the node count shrank).
    void clear();

private:
    void give_back(std::unique_ptr<SearchScratch> s) noexcept;

    std::mutex mutex_;
    std::vector<std::unique_ptr<SearchScratch>> idle_;
};

// The links of s on level l: the block itself when the view has no locks
// (a copy in buffer when the graph is mapped), else a copy in buffer taken
// under s's stripe lock.
std::span<const std::uint32_t> read_links(const GraphView& view, std::uint64_t s, unsigned l,
                                          std::vector<std::uint32_t>& buffer);

// Greedy descent (a search of ef 1) on level l from `from`: moves to the
// nearest neighbour while one is nearer, returns the node reached.
Candidate greedy_step(const GraphView& view, const float* q, Candidate from, unsigned l, SearchScratch& s);

// Best-first search of level l (SEARCH-LAYER) from the entries, which the
// caller has marked visited in s (s.begin() first): expands the nearest
// unexpanded node while it is nearer than the ef-th best eligible node found
// (or fewer than ef were found); every node reached is expanded at most once,
// and only eligible nodes enter the result. Leaves the result in s.found,
// ascending (at most ef).
void search_layer(const GraphView& view, const float* q, std::span<const Candidate> entries, std::size_t ef,
                  unsigned l, const Eligible& eligible, SearchScratch& s);

// SELECT-NEIGHBORS-HEURISTIC over candidates ascending by distance to a
// base: a candidate is kept when it is nearer to the base than to every
// candidate kept before it, until `max` are kept; with keep_pruned, the
// nearest of those turned away then fill the list up to max. Result in
// s.selected.
void select_neighbors(const GraphView& view, std::span<const Candidate> candidates, std::size_t max,
                      bool keep_pruned, SearchScratch& s);

}  // namespace tarn::detail
