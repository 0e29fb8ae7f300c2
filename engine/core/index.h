// The abstract index interface shared by every index kind, its result type,
// and the reader/writer lock every index carries for its owner.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

namespace tarn {

// One search result: the caller-visible id (custom id, or the slot) and the
// squared L2 distance (or its PQ approximation), no square root taken.
struct Neighbor {
    std::int64_t id;
    float distance;
};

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

// Makes room for `total` elements in v, growing its capacity at least
// geometrically (doubling), so that n appends made one call at a time cost
// O(n) overall; afterwards appending up to `total` elements cannot throw.
template <class Vector>
void reserve_geometric(Vector& v, std::size_t total) {
    if (total <= v.capacity()) return;
    const std::size_t doubled = v.capacity() > v.max_size() / 2 ? v.max_size() : 2 * v.capacity();
    v.reserve(total > doubled ? total : doubled);
}

// The engine's one top-k selector: the cap smallest candidates offered under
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

    // The worst kept candidate replaced by c (which ranks below it), the heap
    // restored in one pass down from the root: half the work of a pop and a
    // push. Which heap layout results changes nothing the selector returns.
    void replace_worst(const Candidate& c) {
        const std::size_t n = heap_.size();
        std::size_t i = 0;
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && candidate_less(heap_[child], heap_[child + 1])) ++child;
            if (!candidate_less(c, heap_[child])) break;
            heap_[i] = heap_[child];
            i = child;
        }
        heap_[i] = c;
    }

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

// Scores stored rows (slot s at rows + s * dim) against one query and offers
// each (distance, slot) to a TopK, four rows per kernel call (four
// independent sums, each the distance one l2_distance_avx2 call gives). The
// selector's kept set does not depend on the order rows are pushed in, so a
// pushed row is prefetched and scored a group later, when it has arrived
// from memory (gathered rows are rarely in cache); finish() scores the rest.
class RowScorer {
public:
    RowScorer(const float* rows, std::size_t dim, const float* query, TopK& top)
        : rows_(rows), dim_(dim), query_(query), top_(top) {}
    void push(std::uint64_t slot) {
        prefetch(slot);
        pending_[waiting_++] = slot;
        if (waiting_ == 8) score_four();
    }
    void finish();

private:
    void prefetch(std::uint64_t slot) const;
    // Scores the four oldest pending rows.
    void score_four();

    const float* rows_;
    std::size_t dim_;
    const float* query_;
    TopK& top_;
    std::uint64_t pending_[8];
    std::size_t waiting_ = 0;
};

}  // namespace detail

// The slots a filtered search may return: one bit per slot (bit s of word
// s / 64), built by an index from caller ids (Index::slot_filter). A set bit
// does not make a deleted slot visible: searches still skip deleted slots.
// permitted() counts the live slots the filter lets through when it was
// built, and permits_all() says it lets through every live slot of that
// moment (a search may then run unfiltered). Immutable once built; safe to
// share between threads.
class SlotFilter {
public:
    SlotFilter() = default;
    // slots bits, all set (deny-style start) or all clear (allow-style start).
    SlotFilter(std::uint64_t slots, bool all);

    bool allows(std::uint64_t slot) const {
        return slot < slots_ && ((words_[slot >> 6] >> (slot & 63)) & 1u) != 0;
    }
    std::uint64_t slots() const { return slots_; }
    std::uint64_t permitted() const { return permitted_; }
    bool permits_all() const { return permits_all_; }
    const std::vector<std::uint64_t>& words() const { return words_; }

    // Calls fn(slot) for every set bit below slots(), ascending; whole zero
    // words are skipped, so the cost is slots() / 64 words plus the set bits.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (std::size_t w = 0; w < words_.size(); ++w)
            for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
                fn(static_cast<std::uint64_t>(w) * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits)));
    }

    // Building (by the id map): each returns whether the bit changed.
    bool set(std::uint64_t slot);
    bool clear(std::uint64_t slot);
    void set_counts(std::uint64_t permitted, bool permits_all) {
        permitted_ = permitted;
        permits_all_ = permits_all;
    }

private:
    std::vector<std::uint64_t> words_;
    std::uint64_t slots_ = 0;
    std::uint64_t permitted_ = 0;
    bool permits_all_ = false;
};

// Writer-preferring reader/writer lock. Any number of readers hold it
// together while no writer holds or waits for it; once a writer waits, new
// readers queue behind it, so a stream of overlapping readers can delay a
// writer only until the readers already inside have left. Writers take turns
// among themselves; readers blocked by a writer all enter when the last
// waiting writer is done. Not recursive: a thread holding it (shared or
// exclusive) must not lock it again. Meets the standard Lockable and
// SharedLockable requirements (std::unique_lock, std::shared_lock).
class IndexLock {
public:
    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

    // Threads currently blocked in lock() / lock_shared(): a snapshot for
    // tests that must know a thread is waiting before they go on.
    std::size_t waiting_writers() const;
    std::size_t waiting_readers() const;

private:
    mutable std::mutex state_;
    std::condition_variable writer_turn_;
    std::condition_variable readers_turn_;
    std::size_t readers_ = 0;          // holding it shared
    std::size_t waiting_writers_ = 0;  // blocked in lock()
    std::size_t waiting_readers_ = 0;  // blocked in lock_shared()
    bool writer_ = false;              // held exclusively
};

class RefineIndex;

// Contract shared by every index kind.
//
// Holds vectors in slots: slots are issued in insertion order from 0, never
// reused, and a removed vector keeps its slot as a tombstone (flagged deleted,
// skipped by every search). Vectors are contiguous float32 rows of dim()
// values; callers guarantee span lengths (the Python layer checks them).
//
// Threading: the const operations (query, query_batch, save, slots, size,
// custom_ids, dim) may run concurrently with each other; every other
// operation needs exclusive access to the index. The index never locks
// itself: its owner takes rw_lock() shared for the former and exclusive for
// the latter (the Python layer does so through its lock chains). Worker
// threads an operation starts run under the caller's lock.
//
// A wrapped index (the base of a RefineIndex) refuses add, add_batch and
// remove from every caller: its vectors change only through the wrapper,
// which keeps its own copy and id map slot for slot equal to the base.
//
// Filtered search: slot_filter() turns caller ids into a SlotFilter over the
// current slots; query_filtered() and query_batch_filtered() answer like
// query() and query_batch() among the permitted live slots only (the same
// candidates the unfiltered search would consider, restricted; the same
// distances and tie order). A filter is valid while generation() is
// unchanged: every add, add_batch, remove and compact (also those a wrapper
// makes on its base) bumps it. Filtered queries are const operations.
class Index {
public:
    Index() = default;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    virtual ~Index() = default;

    // Adds one vector. Throws std::invalid_argument while wrapped.
    void add(std::span<const float> data);
    // Adds n rows, with ids (n values) or null. Throws std::invalid_argument
    // while wrapped.
    void add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids);
    // At most k results, nearest first; never padded.
    virtual std::vector<Neighbor> query(std::span<const float> x, std::size_t k) const = 0;
    // Default: query() for every row, in parallel.
    virtual std::vector<std::vector<Neighbor>> query_batch(std::span<const float> data, std::size_t n,
                                                           std::size_t k) const;
    // Flags the live vectors among ids deleted; returns how many. Throws
    // std::invalid_argument while wrapped.
    std::size_t remove(std::span<const std::int64_t> ids);
    // The stored vectors of ids, in the order given (repeats allowed), dim()
    // floats each: exact copies, or an index's best reconstruction where it
    // keeps no exact copy. Throws std::invalid_argument "id <id> is not in the
    // index" for the first unknown or deleted id. Default: std::logic_error
    // (an index kind that cannot give its vectors back).
    virtual std::vector<float> get(std::span<const std::int64_t> ids) const;
    // Drops the deleted rows and releases their memory. Every live id, every
    // answer (ids, distances, tie order) and the next id issued stay the
    // same. Throws std::invalid_argument while wrapped.
    void compact();
    // Writes the complete file, header included.
    virtual void save(std::ostream& out) const = 0;
    virtual std::size_t slots() const = 0;
    virtual bool custom_ids() const = 0;
    virtual std::size_t size() const = 0;
    virtual std::size_t dim() const = 0;
    // True when a live vector has this caller-visible id. The default throws
    // std::logic_error: only indexes that keep an id map can answer.
    virtual bool contains(std::int64_t id) const;

    // A filter over the current slots: with deny false, the live slots of
    // ids (allow); with deny true, every slot but those of ids. Unknown,
    // negative, repeated and deleted ids are skipped. Linear in ids.size()
    // plus slots() / 64. Default: std::logic_error.
    virtual SlotFilter slot_filter(std::span<const std::int64_t> ids, bool deny) const;
    // query() among the slots filter permits (a filter built at the current
    // generation). Default: std::logic_error.
    virtual std::vector<Neighbor> query_filtered(std::span<const float> x, std::size_t k,
                                                 const SlotFilter& filter) const;
    // query_batch() with filters[i] (null: none) for row i; filters is null
    // or holds n pointers. Default: std::logic_error.
    virtual std::vector<std::vector<Neighbor>> query_batch_filtered(std::span<const float> data, std::size_t n,
                                                                    std::size_t k,
                                                                    const SlotFilter* const* filters) const;
    // Bumped by every change of the slots (add, add_batch, remove, compact).
    std::uint64_t generation() const { return generation_.load(); }
    // Test seam: the capacity of each per-row container (rows, norms, codes,
    // list entries; the id map's ids, flags and buckets), in an order fixed
    // by the index's state, a wrapper's followed by its base's. An entry that
    // changes between two adds is a reallocation: tests count them to check
    // that storage grows geometrically. Default: none.
    virtual std::vector<std::size_t> storage_capacities() const;

    // The owner's reader/writer lock: shared for reads, exclusive for changes.
    // The engine never takes it itself.
    IndexLock& rw_lock() const { return lock_; }
    // True while a RefineIndex wraps this index as its base.
    bool wrapped() const { return wrapped_.load(); }
    // Throws std::invalid_argument "cannot <operation> on the base of a
    // RefineIndex; <operation> through the RefineIndex instead" while wrapped.
    void check_not_wrapped(std::string_view operation) const;

protected:
    // The changes behind add, add_batch and remove, without the wrapped check.
    virtual void do_add(std::span<const float> data) = 0;
    // Default: refuses ids, then adds the rows one by one through do_add().
    virtual void do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids);
    virtual std::size_t do_remove(std::span<const std::int64_t> ids) = 0;
    // The change behind compact(). With renumber, the new slots also become
    // the ids (a RefineIndex's base, whose ids are the wrapper's slots).
    // All or nothing. Default: std::logic_error.
    virtual void do_compact(bool renumber);
    // Whether every id is its slot and the next id is slots() (no custom ids,
    // no compaction that kept ids): what a RefineIndex needs of its base.
    virtual bool ids_are_slots() const { return true; }
    // The format version this index's file needs (2, or 3 for ids kept
    // through a compaction), and the file written as a given version at least
    // that (a RefineIndex writes its base with its own version).
    virtual std::uint32_t file_version() const { return 2; }
    virtual void save_versioned(std::ostream& out, std::uint32_t version) const;

private:
    // The wrapper sets and clears wrapped_ and changes its base through the
    // do_ operations.
    friend class RefineIndex;

    // Counts the change that bumps it whether it succeeds or throws.
    struct GenerationBump {
        Index& index;
        ~GenerationBump() { index.generation_.fetch_add(1); }
    };

    mutable IndexLock lock_;
    std::atomic<bool> wrapped_{false};
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tarn
