// HNSWIndex changes: adding rows (INSERT on worker threads), removing and
// compacting with link repair.
#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/parallel.h"
#include "hnsw/hnsw_index.h"
#include "search/row_scoring.h"

namespace tarn {

namespace {

using detail::Candidate;

// Whether the heuristic tops a list up with the nearest candidates it turned
// away (keepPrunedConnections): not for a new node's own lists (its diverse
// neighbours are what long-range navigation needs), but when a full list is
// shrunk or repaired, so that existing nodes keep their degree.
constexpr bool kKeepPrunedNew = false;
constexpr bool kKeepPrunedShrink = true;

// Rows inserted per claim of the worker loop, and per progress step: small
// enough that the workers' rows interleave closely (a row's neighbours are
// mostly rows inserted long before it), large enough that the observer is
// not asked once per row.
constexpr std::size_t kRowsPerClaim = 16;
// Live nodes repaired per claim when compacting.
constexpr std::size_t kNodesPerClaim = 256;

constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// One add's shared state: the stripe locks over the blocks, the lock of the
// entry point and top level, and the undo journal of the blocks of nodes that
// existed before the add (saved once, before their first change).
struct HNSWIndex::Build {
    explicit Build(std::uint64_t old_nodes, bool has_entry) : old_nodes(old_nodes), has_entry(has_entry) {}

    // Saves block (s, l) before its first change by this add, unless s is
    // new. The caller holds s's stripe lock; the journal's own lock nests
    // inside it.
    void save(const detail::HnswGraph& graph, std::uint64_t s, unsigned l) {
        if (s >= old_nodes) return;
        const std::uint64_t key = l == 0 ? s : old_nodes + graph.upper_index(s, l);
        std::lock_guard<std::mutex> lock(journal_mutex);
        if (saved.count(key) != 0) return;
        const std::uint32_t* b = graph.block(s, l);
        const std::size_t at = blocks.size();
        blocks.insert(blocks.end(), b, b + graph.block_len(l));
        try {
            saved.insert(key);
            records.push_back(Record{s, l, at});
        } catch (...) {
            saved.erase(key);
            blocks.resize(at);
            throw;
        }
    }
    // Puts every saved block back (after the workers have stopped).
    void restore(detail::HnswGraph& graph) const {
        for (const Record& r : records) {
            const std::uint32_t* from = blocks.data() + r.at;
            std::copy(from, from + graph.block_len(r.level), graph.block(r.node, r.level));
        }
    }

    detail::StripeLocks locks;
    std::mutex entry_mutex;  // guards the graph's entry point, top level and has_entry
    const std::uint64_t old_nodes;
    bool has_entry;

private:
    struct Record {
        std::uint64_t node;
        unsigned level;
        std::size_t at;  // in blocks
    };
    std::mutex journal_mutex;
    std::unordered_set<std::uint64_t> saved;  // l == 0: s; else old_nodes + upper index
    std::vector<Record> records;
    std::vector<std::uint32_t> blocks;
};

void HNSWIndex::do_add(std::span<const float> data) { HNSWIndex::do_add_batch(data.first(dim()), 1, nullptr); }

void HNSWIndex::do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    // The id map checks every rule before anything changes. Rows and empty
    // blocks for every new node go in first (so the workers never resize an
    // array); the workers then insert the rows, linking them into the graph
    // and changing blocks of existing nodes, each saved to the journal before
    // its first change. A failure or a stop anywhere, the last check before
    // the commit included, puts the saved blocks back, the entry point too,
    // and truncates rows, graph and id map: the index is as it was.
    const std::uint64_t old_nodes = id_map_.slots();
    const std::size_t m = graph_.m();
    std::vector<std::uint8_t> levels(n);
    std::uint64_t new_blocks = 0;
    for (std::size_t i = 0; i < n; ++i) {
        levels[i] = static_cast<std::uint8_t>(detail::hnsw_level(seed_, old_nodes + i, m));
        new_blocks += levels[i];
    }
    if (new_blocks > std::numeric_limits<std::uint32_t>::max() - graph_.upper_blocks())
        throw std::length_error("HNSWIndex: too many upper-level link blocks");
    id_map_.add(n, ids);
    const std::uint32_t old_entry = graph_.entry();
    const unsigned old_top = graph_.top_level();
    try {
        Build build(old_nodes, old_nodes != 0);
        rows_.reserve(static_cast<std::size_t>(old_nodes) + n);
        graph_.reserve(old_nodes + n, graph_.upper_blocks() + new_blocks);
        rows_.append(data.data(), n);
        graph_.append(levels);
        try {
            detail::Progress progress("graph", "rows", n);
            const std::size_t claims = (n + kRowsPerClaim - 1) / kRowsPerClaim;
            detail::parallel_for(claims, [&](std::size_t c) {
                const std::size_t first = c * kRowsPerClaim;
                const std::size_t rows = std::min(kRowsPerClaim, n - first);
                auto scratch = scratch_.lease();
                for (std::size_t i = first; i < first + rows; ++i)
                    insert(build, static_cast<std::uint32_t>(old_nodes + i), *scratch);
                progress.advance(rows);
            });
            detail::check_before_commit();
        } catch (...) {
            build.restore(graph_);
            throw;
        }
    } catch (...) {
        graph_.truncate(old_nodes);
        graph_.set_entry(old_entry, old_top);
        rows_.truncate(static_cast<std::size_t>(old_nodes));
        id_map_.truncate(old_nodes);
        throw;
    }
}

void HNSWIndex::insert(Build& build, std::uint32_t s, detail::SearchScratch& scratch) {
    const detail::GraphView v = view(&build.locks);
    const float* q = rows_.row(s);
    const unsigned level = graph_.level(s);
    // A node that rises above the top level keeps the entry lock until it is
    // linked on every level below and has become the entry point; others
    // only read the entry point and top level under it.
    std::unique_lock<std::mutex> top_lock(build.entry_mutex);
    if (!build.has_entry) {
        graph_.set_entry(s, level);
        build.has_entry = true;
        return;
    }
    const std::uint32_t ep = graph_.entry();
    const unsigned top = graph_.top_level();
    if (level <= top) top_lock.unlock();

    Candidate cur{detail::pair_distance(metric(), v.row(ep), q, v.dim), ep};
    for (unsigned l = top; l > level; --l) cur = detail::greedy_step(v, q, cur, l, scratch);
    scratch.entries.assign(1, cur);
    const std::uint64_t nodes = graph_.nodes();
    for (unsigned l = std::min(level, top) + 1; l-- > 0;) {
        scratch.begin(nodes);
        // The node itself may already be reachable here (workers that found
        // it on a higher level link to it): it is never its own candidate.
        scratch.visit(s);
        for (const Candidate& e : scratch.entries) scratch.visit(e.slot);
        detail::search_layer(v, q, scratch.entries, ef_construction_, l, detail::Eligible{}, scratch);
        scratch.entries.assign(scratch.found.begin(), scratch.found.end());
        detail::select_neighbors(v, scratch.found, graph_.m(), kKeepPrunedNew, scratch);
        scratch.targets.clear();
        for (const Candidate& c : scratch.selected) scratch.targets.push_back(static_cast<std::uint32_t>(c.slot));
        {
            // Its own list: usually empty so far; other workers may have
            // linked to it already, and their links are kept (the heuristic
            // chooses if they are too many).
            std::lock_guard<std::mutex> lock(build.locks.of(s));
            const auto had = graph_.links(s, l);
            if (had.empty()) {
                graph_.set_links(s, l, scratch.targets);
            } else {
                std::vector<std::uint32_t> all(had.begin(), had.end());
                for (const std::uint32_t t : scratch.targets)
                    if (std::find(all.begin(), all.end(), t) == all.end()) all.push_back(t);
                if (all.size() > graph_.cap(l)) {
                    scratch.found.clear();
                    for (const std::uint32_t t : all)
                        scratch.found.push_back(Candidate{detail::pair_distance(metric(), v.row(t), q, v.dim), t});
                    std::sort(scratch.found.begin(), scratch.found.end(), detail::candidate_less);
                    detail::select_neighbors(v, scratch.found, graph_.cap(l), kKeepPrunedShrink, scratch);
                    all.clear();
                    for (const Candidate& c : scratch.selected) all.push_back(static_cast<std::uint32_t>(c.slot));
                }
                graph_.set_links(s, l, all);
            }
        }
        for (const std::uint32_t e : scratch.targets) link_back(build, e, s, l, scratch);
    }
    if (level > top) graph_.set_entry(s, level);
}

void HNSWIndex::link_back(Build& build, std::uint32_t e, std::uint32_t s, unsigned l,
                          detail::SearchScratch& scratch) {
    const detail::GraphView v = view(&build.locks);
    const std::size_t cap = graph_.cap(l);
    scratch.found.reserve(cap + 1);
    scratch.links.reserve(cap + 1);
    std::lock_guard<std::mutex> lock(build.locks.of(e));
    const auto links = graph_.links(e, l);
    if (std::find(links.begin(), links.end(), s) != links.end()) return;
    build.save(graph_, e, l);
    std::uint32_t* b = graph_.block(e, l);
    if (b[0] < cap) {
        b[1 + b[0]] = s;
        ++b[0];
        return;
    }
    // Full: the heuristic picks cap among the old links and s, by distance
    // to e.
    const float* base = v.row(e);
    scratch.found.clear();
    for (const std::uint32_t t : links) scratch.found.push_back(Candidate{0.0f, t});
    scratch.found.push_back(Candidate{0.0f, s});
    detail::score_each(
        metric(), base, v.dim, scratch.found.size(), [&](std::size_t j) { return v.row(scratch.found[j].slot); },
        [&](std::size_t j, float d) { scratch.found[j].distance = d; });
    std::sort(scratch.found.begin(), scratch.found.end(), detail::candidate_less);
    detail::select_neighbors(v, scratch.found, cap, kKeepPrunedShrink, scratch);
    scratch.links.clear();
    for (const Candidate& c : scratch.selected) scratch.links.push_back(static_cast<std::uint32_t>(c.slot));
    graph_.set_links(e, l, scratch.links);
}

std::size_t HNSWIndex::do_remove(std::span<const std::int64_t> ids) { return id_map_.remove(ids, nullptr); }

void HNSWIndex::do_compact(bool renumber) {
    // Everything is built aside at its exact size: the live rows, and a graph
    // over the live nodes in which each node keeps its level and the links to
    // live nodes. A list that led to removed nodes is repaired: its
    // candidates are its live links and the live links (on the same level)
    // of the removed nodes it had (when there are none, the live nodes met
    // first breadth-first through removed ones), the heuristic picks up to
    // the level's maximum among them. A removed entry point gives way to the live node
    // of the highest level (the first in slot order). Then the last check,
    // and the moves, which cannot throw.
    const std::uint64_t slots = id_map_.slots();
    const std::uint64_t live = id_map_.live();
    std::vector<std::uint32_t> remap(static_cast<std::size_t>(slots), kGone);
    std::vector<std::uint8_t> levels;
    levels.reserve(static_cast<std::size_t>(live));
    std::vector<float> rows;
    {
        detail::Progress progress("compact", "rows", slots);
        rows = rows_.live_rows(id_map_, progress, [&](std::uint64_t s) {
            remap[s] = static_cast<std::uint32_t>(levels.size());
            levels.push_back(static_cast<std::uint8_t>(graph_.level(s)));
        });
    }
    std::vector<std::uint32_t> kept;  // old slot of each new one
    kept.reserve(static_cast<std::size_t>(live));
    for (std::uint64_t s = 0; s < slots; ++s)
        if (remap[s] != kGone) kept.push_back(static_cast<std::uint32_t>(s));

    detail::HnswGraph graph(graph_.m());
    std::uint64_t blocks = 0;
    for (const std::uint8_t l : levels) blocks += l;
    graph.reserve(live, blocks);
    graph.append(levels);
    {
        detail::Progress progress("repair", "rows", live);
        const detail::GraphView v = view(nullptr);
        const std::size_t claims = (static_cast<std::size_t>(live) + kNodesPerClaim - 1) / kNodesPerClaim;
        detail::parallel_for(claims, [&](std::size_t c) {
            const std::size_t first = c * kNodesPerClaim;
            const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(live), first + kNodesPerClaim);
            auto scratch = scratch_.lease();
            std::vector<std::uint32_t> cand;
            std::vector<std::uint32_t> out;
            for (std::size_t u = first; u < end; ++u) {
                const std::uint32_t s = kept[u];
                for (unsigned l = 0; l <= graph_.level(s); ++l) {
                    const auto links = graph_.links(s, l);
                    cand.clear();
                    bool lost = false;
                    for (const std::uint32_t t : links) {
                        if (remap[t] != kGone) {
                            cand.push_back(t);
                            continue;
                        }
                        lost = true;
                        for (const std::uint32_t t2 : graph_.links(t, l))
                            if (remap[t2] != kGone && t2 != s) cand.push_back(t2);
                    }
                    if (lost && cand.empty() && live > 1) {
                        // Every link, and every link of those, led to removed
                        // nodes: look further out through removed nodes,
                        // breadth first and within a bounded number of
                        // visits, so the node keeps a way into the graph.
                        std::vector<std::uint32_t> frontier(links.begin(), links.end());
                        std::vector<std::uint32_t> next;
                        std::vector<std::uint32_t> seen(frontier);
                        seen.push_back(s);
                        constexpr std::size_t kMaxVisits = 4096;
                        while (!frontier.empty() && cand.size() < graph_.cap(l) && seen.size() < kMaxVisits) {
                            next.clear();
                            for (const std::uint32_t t : frontier)
                                for (const std::uint32_t t2 : graph_.links(t, l)) {
                                    if (std::find(seen.begin(), seen.end(), t2) != seen.end()) continue;
                                    seen.push_back(t2);
                                    if (remap[t2] != kGone) cand.push_back(t2);
                                    else next.push_back(t2);
                                }
                            frontier.swap(next);
                        }
                    }
                    if (lost) {
                        std::sort(cand.begin(), cand.end());
                        cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
                        scratch->found.clear();
                        for (const std::uint32_t t : cand) scratch->found.push_back(Candidate{0.0f, t});
                        detail::score_each(
                            metric(), v.row(s), v.dim, cand.size(), [&](std::size_t j) { return v.row(cand[j]); },
                            [&](std::size_t j, float d) { scratch->found[j].distance = d; });
                        std::sort(scratch->found.begin(), scratch->found.end(), detail::candidate_less);
                        detail::select_neighbors(v, scratch->found, graph_.cap(l), kKeepPrunedShrink, *scratch);
                        cand.clear();
                        for (const Candidate& x : scratch->selected)
                            cand.push_back(static_cast<std::uint32_t>(x.slot));
                    }
                    out.clear();
                    for (const std::uint32_t t : cand) out.push_back(remap[t]);
                    graph.set_links(u, l, out);
                }
            }
            progress.advance(end - first);
        });
    }
    if (live != 0) {
        std::uint32_t entry = graph_.entry();
        if (remap[entry] == kGone) {
            entry = kept[0];
            for (const std::uint32_t s : kept)
                if (graph_.level(s) > graph_.level(entry)) entry = s;
        }
        graph.set_entry(remap[entry], graph_.level(entry));
    }
    detail::IdMap map = id_map_.compacted(renumber);
    detail::check_before_commit();
    rows_.assign(std::move(rows));
    graph_ = std::move(graph);
    id_map_ = std::move(map);
    scratch_.clear();
}

}  // namespace tarn
