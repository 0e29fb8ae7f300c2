#include "hnsw/hnsw_layer.h"


#include <algorithm>

#include "search/row_scoring.h"

namespace tarn::detail {

namespace {

// The nearest-first order of the frontier heap (std heaps keep the largest
// first, so the comparison is reversed).
constexpr auto kFarther = [](const Candidate& a, const Candidate& b) { return candidate_less(b, a); };
constexpr auto kNearer = [](const Candidate& a, const Candidate& b) { return candidate_less(a, b); };

// The first 256 bytes of a row (all of it up to 64 dimensions): enough to
// have the kernel's first loads arrive while the previous rows are scored.
void prefetch_row(const float* row, std::size_t dim) {
    const char* p = reinterpret_cast<const char*>(row);
    const std::size_t bytes = std::min<std::size_t>(dim * sizeof(float), 256);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off, 0, 3);
}

// Offers c to the bounded max-heap of the ef best. A full heap replaces its
// worst by c in one pass down from the root.
void offer_nearest(std::vector<Candidate>& w, std::size_t ef, const Candidate& c) {
    if (w.size() < ef) {
        w.push_back(c);
        std::push_heap(w.begin(), w.end(), kNearer);
        return;
    }
    if (candidate_less(c, w.front())) replace_heap_top(w.data(), w.size(), c);
}

}  // namespace

void SearchScratch::begin(std::uint64_t nodes) {
    if (tags_.size() < nodes) tags_.resize(static_cast<std::size_t>(nodes), 0);
    if (++epoch_ == 0) {
        std::fill(tags_.begin(), tags_.end(), std::uint16_t{0});
        epoch_ = 1;
    }
}

ScratchPool::Lease ScratchPool::lease() {
    std::unique_ptr<SearchScratch> s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            s = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!s) s = std::make_unique<SearchScratch>();
    return Lease(*this, std::move(s));
}

void ScratchPool::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
    idle_.shrink_to_fit();
}

void ScratchPool::give_back(std::unique_ptr<SearchScratch> s) noexcept {
    if (!s) return;
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        idle_.push_back(std::move(s));
    } catch (...) {
        // No room to keep it: the scratch is freed instead.
    }
}

std::span<const std::uint32_t> read_links(const GraphView& view, std::uint64_t s, unsigned l,
                                          std::vector<std::uint32_t>& buffer) {
    if (view.locks == nullptr) {
        // A mapped graph's blocks are unaligned: its links are copied out.
        if (view.graph.mapped()) return view.graph.copy_links(s, l, buffer);
        return view.graph.links(s, l);
    }
    buffer.reserve(view.graph.cap(l));  // no allocation under the lock
    std::lock_guard<std::mutex> lock(view.locks->of(s));
    const auto links = view.graph.links(s, l);
    buffer.assign(links.begin(), links.end());
    return buffer;
}

Candidate greedy_step(const GraphView& view, const float* q, Candidate from, unsigned l, SearchScratch& s) {
    Candidate cur = from;
    for (;;) {
        const auto links = read_links(view, cur.slot, l, s.links);
        for (const std::uint32_t t : links) prefetch_row(view.row(t), view.dim);
        Candidate best = cur;
        score_each(
            view.metric, q, view.dim, links.size(), [&](std::size_t j) { return view.row(links[j]); },
            [&](std::size_t j, float d) {
                const Candidate c{d, links[j]};
                if (candidate_less(c, best)) best = c;
            });
        if (best.slot == cur.slot) return cur;
        cur = best;
    }
}

void search_layer(const GraphView& view, const float* q, std::span<const Candidate> entries, std::size_t ef,
                  unsigned l, const Eligible& eligible, SearchScratch& s) {
    std::vector<Candidate>& frontier = s.frontier;
    std::vector<Candidate>& nearest = s.nearest;
    frontier.clear();
    nearest.clear();
    for (const Candidate& e : entries) {
        frontier.push_back(e);
        std::push_heap(frontier.begin(), frontier.end(), kFarther);
        if (eligible(e.slot)) offer_nearest(nearest, ef, e);
    }
    while (!frontier.empty()) {
        const Candidate c = frontier.front();
        std::pop_heap(frontier.begin(), frontier.end(), kFarther);
        frontier.pop_back();
        // Every node still in the frontier is at least as far as c: none
        // can improve a full result.
        if (nearest.size() == ef && candidate_less(nearest.front(), c)) break;
        s.fresh.clear();
        for (const std::uint32_t t : read_links(view, c.slot, l, s.links))
            if (s.visit(t)) {
                s.fresh.push_back(t);
                prefetch_row(view.row(t), view.dim);
            }
        score_each(
            view.metric, q, view.dim, s.fresh.size(), [&](std::size_t j) { return view.row(s.fresh[j]); },
            [&](std::size_t j, float d) {
                const Candidate x{d, s.fresh[j]};
                if (nearest.size() < ef || candidate_less(x, nearest.front())) {
                    frontier.push_back(x);
                    std::push_heap(frontier.begin(), frontier.end(), kFarther);
                    if (eligible(x.slot)) offer_nearest(nearest, ef, x);
                }
            });
    }
    s.found.assign(nearest.begin(), nearest.end());
    std::sort(s.found.begin(), s.found.end(), kNearer);
}

void select_neighbors(const GraphView& view, std::span<const Candidate> candidates, std::size_t max,
                      bool keep_pruned, SearchScratch& s) {
    s.selected.clear();
    s.pruned.clear();
    for (const Candidate& c : candidates) {
        if (s.selected.size() >= max) break;
        const float* row = view.row(c.slot);
        bool diverse = true;
        for (const Candidate& r : s.selected)
            if (pair_distance(view.metric, row, view.row(r.slot), view.dim) <= c.distance) {
                diverse = false;
                break;
            }
        (diverse ? s.selected : s.pruned).push_back(c);
    }
    if (!keep_pruned) return;
    for (const Candidate& p : s.pruned) {
        if (s.selected.size() >= max) break;
        s.selected.push_back(p);
    }
}

}  // namespace tarn::detail
