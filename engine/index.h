// The abstract index interface shared by every index kind, and its result type.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <shared_mutex>
#include <span>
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

}  // namespace detail

// Vectors are contiguous float32 rows of dim() values. Callers guarantee span
// lengths; the Python layer checks them before calling in.
class Index {
public:
    Index() = default;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    virtual ~Index() = default;

    virtual void add(std::span<const float> data) = 0;
    // Default: refuses ids, then adds the rows one by one through add().
    virtual void add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids);
    // At most k results, nearest first; never padded.
    virtual std::vector<Neighbor> query(std::span<const float> x, std::size_t k) const = 0;
    // Default: query() for every row, in parallel.
    virtual std::vector<std::vector<Neighbor>> query_batch(std::span<const float> data, std::size_t n,
                                                           std::size_t k) const;
    virtual std::size_t remove(std::span<const std::int64_t> ids) = 0;
    // Writes the complete file, header included.
    virtual void save(std::ostream& out) const = 0;
    virtual std::size_t slots() const = 0;
    virtual bool custom_ids() const = 0;
    virtual std::size_t size() const = 0;
    virtual std::size_t dim() const = 0;

    // Reader/writer lock for the owner (the Python layer): shared for reads,
    // exclusive for changes. The engine never takes it itself.
    std::shared_mutex mutex_;
    // True while a RefineIndex wraps this index as its base.
    std::atomic<bool> wrapped_{false};
};

}  // namespace tarn
