// Selection of the k nearest: the scored-slot type, its order, and the three
// selectors every search path uses. Two tie rules, both total, so what a
// selector keeps never depends on the order of its offers:
//
//   by slot   candidate_less: (distance, slot), NaN after every number. TopK
//             and select_smallest rank this way; a search maps slots to
//             caller ids only when it finishes.
//   by id     ScanSelection: (distance, caller id); its candidates carry the
//             caller id in the slot field, and NaN never enters (only
//             distances below its threshold do).
//
// The two agree while ids are slots. IVF scans break ties by caller id;
// every other path by slot.
//
// Selectors are plain values with no locking: each belongs to one query of
// one thread. Storage is reserved once and reused where stated.
#pragma once


#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/id_map.h"
#include "core/index.h"
#include "core/sizes.h"
#include "kernels/screen.h"
#include "kernels/unaligned.h"

namespace tarn {
namespace detail {

// A scored slot while a result list is being selected.
struct Candidate {
    float distance;
    std::uint64_t slot;
};

// Strict weak order on (distance, slot): ties go to the lower slot, and a NaN
// distance ranks after every number (NaNs among themselves by slot), so heaps
// stay well formed whatever the stored vectors or the query hold.
inline bool candidate_less(const Candidate& a, const Candidate& b) {
    const bool a_nan = a.distance != a.distance;
    const bool b_nan = b.distance != b.distance;
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
    return a.slot < b.slot;
}

// A max-heap under candidate_less (heap[0] the worst kept) of n entries
// whose worst is replaced by c (which ranks below it), restored in one pass
// down from the root: half the work of a pop and a push. Which heap layout
// results changes nothing a selector returns.
inline void replace_heap_top(Candidate* heap, std::size_t n, const Candidate& c) {
    std::size_t i = 0;
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && candidate_less(heap[child], heap[child + 1])) ++child;
        if (!candidate_less(c, heap[child])) break;
        heap[i] = heap[child];
        i = child;
    }
    heap[i] = c;
}

// The streaming top-k selector: the cap smallest candidates offered under
// candidate_less, kept as a max-heap (front = worst kept). The order is
// total, so the kept set does not depend on the order of the offers. cap is
// at least 1; storage is reserved once and reused after clear().
class TopK {
public:
    explicit TopK(std::size_t cap) : cap_(cap) { heap_.reserve(cap); }

    std::size_t cap() const { return cap_; }
    std::size_t size() const { return heap_.size(); }
    bool full() const { return heap_.size() == cap_; }
    // The worst kept candidate; only when size() > 0.
    const Candidate& worst() const { return heap_.front(); }
    void clear() { heap_.clear(); }

    // Returns true when c was kept.
    bool offer(const Candidate& c) {
        if (heap_.size() < cap_) {
            heap_.push_back(c);
            std::push_heap(heap_.begin(), heap_.end(), kLess);
            return true;
        }
        if (!candidate_less(c, heap_.front())) return false;
        replace_worst(c);
        return true;
    }

    // The kept candidates in heap order (for merging selectors).
    std::span<const Candidate> items() const { return heap_; }

    // Empties the selector into out, ascending; returns how many were written.
    std::size_t drain_sorted(Candidate* out) {
        const std::size_t n = heap_.size();
        for (std::size_t i = n; i > 0; --i) {
            out[i - 1] = heap_.front();
            std::pop_heap(heap_.begin(), heap_.end(), kLess);
            heap_.pop_back();
        }
        return n;
    }

    // Empties the selector into an ascending result list, slot -> caller id
    // through id_of.
    template <class IdOf>
    std::vector<Neighbor> finish(IdOf&& id_of) {
        std::vector<Neighbor> result(heap_.size());
        for (std::size_t i = heap_.size(); i > 0; --i) {
            const Candidate& top = heap_.front();
            result[i - 1] = Neighbor{id_of(top.slot), top.distance};
            std::pop_heap(heap_.begin(), heap_.end(), kLess);
            heap_.pop_back();
        }
        return result;
    }

private:
    // candidate_less as a function object, so the heap algorithms inline it
    // rather than call through a pointer.
    static constexpr auto kLess = [](const Candidate& a, const Candidate& b) { return candidate_less(a, b); };

    void replace_worst(const Candidate& c) { replace_heap_top(heap_.data(), heap_.size(), c); }

    std::size_t cap_;
    std::vector<Candidate> heap_;
};

// The k smallest of (keys[i], i), i < n, under candidate_less, in no
// particular order, in out[0 ..); returns how many (min(k, n)). The same
// candidates as offering every pair to a TopK(k), found on the whole array at
// once: u, the k-th smallest number among a prefix of the keys, bounds the
// answer (at least k keys are at or below it), so only the keys at or below
// u are ranked. NaN keys rank last, by index. scratch is reused storage.
// For a k of a few, streaming the keys through a TopK is cheaper.
struct SelectScratch {
    std::vector<float> sample;
    std::vector<Candidate> candidates;
};
std::size_t select_smallest(const float* keys, std::size_t n, std::size_t k, SelectScratch& scratch,
                            Candidate* out);

// A scan candidate carries the caller-visible id in its slot field: ties
// between equal distances go to the lower id. Distances are never NaN here
// (only d < threshold enters).

// A scan's candidate selection, one per query: a candidate enters only
// below the threshold, unless deleted, and only if the query's filter (if
// any) permits its slot; at 2k kept the k best (distance,
// id) are kept and the threshold drops to the k-th distance. Ties at the
// threshold are thus decided by arrival order, so every path offers a
// query's entries in the same order (probes as given, entries in list order)
// through this one class.
class ScanSelection {
public:
    ScanSelection(const detail::IdMap& ids, std::size_t k, std::size_t offered, const SlotFilter* filter = nullptr)
        : ids_(ids), filter_(filter), k_(k), prune_at_(saturating_mul(k, 2)) {
        cand_.reserve(std::min(prune_at_, offered));
    }

    void offer(float d, std::uint32_t slot) {
        if (!(d < threshold_)) return;
        // The filter first: a sparse one turns most entries away before the
        // deleted flag is read.
        if (filter_ != nullptr && !filter_->allows(slot)) return;
        if (ids_.is_deleted(slot)) return;
        cand_.push_back(Candidate{d, static_cast<std::uint64_t>(ids_.id_of(slot))});
        if (cand_.size() >= prune_at_) prune();
    }

    // offer(d[e], slots[e]) for e < n in order. Eight distances are first
    // compared with the threshold at once and only those below it are
    // offered: the threshold only ever drops, so an entry not below it now
    // would have been turned away when its turn came (NaN never is below).
    // slots need no alignment (a list's ids may be borrowed from a mapped
    // file): each is read through load_unaligned.
    void offer_run(const float* d, const std::uint32_t* slots, std::size_t n) {
        std::size_t e = 0;
        for (; e + 8 <= n; e += 8) {
            unsigned mask = mask8_lt(d + e, threshold_);
            for (; mask != 0; mask &= mask - 1) {
                const auto j = static_cast<std::size_t>(__builtin_ctz(mask));
                offer(d[e + j], load_unaligned(slots + e + j));
            }
        }
        for (; e < n; ++e) offer(d[e], load_unaligned(slots + e));
    }

    std::vector<Neighbor> finish() {
        if (cand_.size() > k_) {
            std::nth_element(cand_.begin(), cand_.begin() + static_cast<std::ptrdiff_t>(k_), cand_.end(),
                             less);
            cand_.resize(k_);
        }
        std::sort(cand_.begin(), cand_.end(), less);
        std::vector<Neighbor> out;
        out.reserve(cand_.size());
        for (const Candidate& c : cand_) out.push_back(Neighbor{static_cast<std::int64_t>(c.slot), c.distance});
        return out;
    }

private:
    // Keeps the k best of the candidates under less and drops the threshold
    // to the k-th distance: the k-th distance D found among the distances
    // alone (one float comparison per step, not two fields of a 16-byte
    // candidate), then every candidate below D, then the lowest ids among
    // those at D. The same set (less is a total order) and the same
    // threshold as selecting under less directly; at k 100 that selection
    // ran about fifteen times per query and cost a Refine batch more than its
    // re-ranking.
    void prune() {
        keys_.resize(cand_.size());
        for (std::size_t i = 0; i < cand_.size(); ++i) keys_[i] = cand_[i].distance;
        std::nth_element(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(k_ - 1), keys_.end());
        const float D = keys_[k_ - 1];
        ties_.clear();
        std::size_t w = 0;
        for (std::size_t i = 0; i < cand_.size(); ++i) {
            const Candidate c = cand_[i];
            if (c.distance == D) ties_.push_back(c);
            cand_[w] = c;  // w <= i: compacts in place
            w += c.distance < D ? 1 : 0;
        }
        const std::size_t need = k_ - w;  // at least one: fewer than k lie below D
        if (ties_.size() > need)
            std::nth_element(ties_.begin(), ties_.begin() + static_cast<std::ptrdiff_t>(need), ties_.end(), less);
        for (std::size_t t = 0; t < need; ++t) cand_[w++] = ties_[t];
        cand_.resize(k_);
        threshold_ = D;
    }

    // candidate_less as a function object, so the selection algorithms
    // inline it rather than call through a pointer. Only numbers below
    // +inf enter, so its NaN cases never arise: (distance, id) in that
    // order ranks the candidates exactly as it does, with fewer branches.
    static constexpr auto less = [](const Candidate& a, const Candidate& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.slot < b.slot);
    };

    const detail::IdMap& ids_;
    const SlotFilter* filter_;
    std::size_t k_;
    std::size_t prune_at_;
    std::vector<Candidate> cand_;
    std::vector<float> keys_;        // prune()'s distances
    std::vector<Candidate> ties_;    // prune()'s candidates at the k-th distance
    float threshold_ = std::numeric_limits<float>::infinity();
};

}  // namespace detail

}  // namespace tarn
