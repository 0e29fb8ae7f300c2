// The contract every index kind implements (class Index below), and its
// result type. Slot filters (core/slot_filter.h) and the owner's lock
// (core/index_lock.h) are the two parts of that contract with homes of their
// own; selection and row scoring, which the index kinds share, live in
// search/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "core/index_lock.h"
#include "kernels/metric.h"
#include "core/slot_filter.h"

namespace tarn {

// One search result: the caller-visible id (custom id, or the slot) and the
// distance under the index's metric (kernels/metric.h), or its PQ
// approximation: squared L2 with no square root taken, -dot, or 1 - cosine.
struct Neighbor {
    std::int64_t id;
    float distance;
};


class RefineIndex;
class Index;

namespace detail {
// Flags an index that map_index built over a mapped file (and a mapped
// RefineIndex's base): set once, before anyone else sees the index.
void mark_memory_mapped(Index& index);
}  // namespace detail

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
// Metric: fixed at construction (a RefineIndex takes its base's). Under
// COSINE the public entries (add, add_batch and the four query forms)
// normalise the caller's rows before the kind sees them, so every kind
// stores, searches and returns unit vectors (zero vectors stay zero); the
// do_ operations and search() take rows already in the stored form.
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
    explicit Index(Metric metric = Metric::L2) : metric_(metric) {}
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    virtual ~Index() = default;

    // Adds one vector. Throws std::invalid_argument while wrapped.
    void add(std::span<const float> data);
    // Adds n rows, with ids (n values) or null. Throws std::invalid_argument
    // while wrapped.
    void add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids);
    // The query entry. Four forms over one search(): one query or a batch of
    // n rows, each with or without filters. At most k results per query,
    // nearest first, never padded; a batch row answers exactly as the same
    // query alone (ids, distances and tie order).
    std::vector<Neighbor> query(std::span<const float> x, std::size_t k) const;
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> data, std::size_t n,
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
    Metric metric() const { return metric_; }
    // True when a live vector has this caller-visible id. The default throws
    // std::logic_error: only indexes that keep an id map can answer.
    virtual bool contains(std::int64_t id) const;

    // A filter over the current slots: with deny false, the live slots of
    // ids (allow); with deny true, every slot but those of ids. Unknown,
    // negative, repeated and deleted ids are skipped. Linear in ids.size()
    // plus slots() / 64. Default: std::logic_error.
    virtual SlotFilter slot_filter(std::span<const std::int64_t> ids, bool deny) const;
    // query() among the slots filter permits (a filter built at the current
    // generation).
    std::vector<Neighbor> query_filtered(std::span<const float> x, std::size_t k, const SlotFilter& filter) const;
    // query_batch() with filters[i] (null: none) for row i; filters is null
    // or holds n pointers.
    std::vector<std::vector<Neighbor>> query_batch_filtered(std::span<const float> data, std::size_t n,
                                                            std::size_t k, const SlotFilter* const* filters) const;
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
    // True for an index loaded from a memory-mapped file (map_index), whose
    // large arrays live in the read-only mapping: add, add_batch, remove,
    // compact and every change that rebuilds stored data throw
    // std::runtime_error (check_not_memory_mapped) before changing anything.
    // Queries, get, contains, filters, save and settings that only touch
    // in-memory state work as for any index. Fixed once the index is loaded.
    bool memory_mapped() const { return memory_mapped_; }
    // Throws std::runtime_error "index is memory-mapped read-only: load it
    // without mmap=True to modify it" when memory_mapped().
    void check_not_memory_mapped() const;
    // Throws std::invalid_argument "cannot <operation> on the base of a
    // RefineIndex; <operation> through the RefineIndex instead" while wrapped.
    void check_not_wrapped(std::string_view operation) const;

protected:
    // Rows in the stored form: data itself, or (COSINE) n normalised rows in
    // buffer. For entries that take caller rows past the public ones.
    const float* stored_form(const float* data, std::size_t n, std::vector<float>& buffer) const;

    // Which entry a search came through: query()/query_filtered() (one row,
    // which a kind may answer with a plan of its own) or a batch (any n, one
    // included, always the batch plan).
    enum class Form { single, batch };
    // The one search behind the query entry: n rows of dim() floats at
    // queries, k, and filters (null for none, or n pointers, each null for
    // none); n answers. A kind without filtered search throws
    // std::logic_error when filters is not null.
    virtual std::vector<std::vector<Neighbor>> search(Form form, const float* queries, std::size_t n, std::size_t k,
                                                      const SlotFilter* const* filters) const = 0;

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
    // through a compaction; 4 for any metric but L2), and the file written as
    // a given version at least that (a RefineIndex writes its base with its
    // own version).
    virtual std::uint32_t file_version() const { return 2; }
    virtual void save_versioned(std::ostream& out, std::uint32_t version) const;

private:
    // The wrapper sets and clears wrapped_ and changes its base through the
    // do_ operations.
    friend class RefineIndex;
    friend void detail::mark_memory_mapped(Index& index);

    // Counts the change that bumps it whether it succeeds or throws.
    struct GenerationBump {
        Index& index;
        ~GenerationBump() { index.generation_.fetch_add(1); }
    };

    const Metric metric_;
    mutable IndexLock lock_;
    std::atomic<bool> wrapped_{false};
    bool memory_mapped_ = false;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tarn
