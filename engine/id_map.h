// Slot and id bookkeeping owned by every index: slots in insertion order,
// optional caller ids, deletion flags and the 2^32 - 1 slot limit.
//
// Invariants: one deleted flag per slot; with custom ids, one id per slot and
// exactly the live ids in the id-to-slot map; slots are never reused (a
// removal only sets the flag). Storage grows geometrically, so adding rows
// one call at a time costs O(n) overall.
//
// Threading: the const members may run concurrently with each other; the
// others need exclusive access (its owning index's rule).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <span>
#include <unordered_map>
#include <vector>

namespace tarn::detail {

class IdMap {
public:
    static constexpr std::uint64_t kMaxSlots = 4294967295ULL;

    explicit IdMap(bool custom_ids = false) : custom_ids_(custom_ids) {}

    // Validates a planned insertion of n vectors (ids may be null); throws
    // std::invalid_argument on the first violation and changes nothing.
    void check(std::size_t n, const std::int64_t* ids) const;
    // check(), then issues slots slots() .. slots() + n - 1. All or nothing:
    // if memory runs out part-way, the map is restored before rethrowing.
    void add(std::size_t n, const std::int64_t* ids);
    // Undoes the most recent additions down to `slots` slots (which must not
    // be more than slots()). For callers that must roll back an add() whose
    // later steps failed. Slots above `slots` must not have been removed.
    void truncate(std::uint64_t slots);
    // Flags the live ones among ids deleted; unknown, negative and repeated
    // ids are skipped. Appends each flagged slot to *removed_slots if given.
    std::size_t remove(std::span<const std::int64_t> ids, std::vector<std::uint32_t>* removed_slots);

    void save(std::ostream& out) const;
    static IdMap load(std::istream& in, std::uint64_t expected_slots);

    bool custom_ids() const { return custom_ids_; }
    std::uint64_t slots() const { return slots_; }
    std::uint64_t deleted_count() const { return deleted_count_; }
    std::uint64_t live() const { return slots_ - deleted_count_; }
    bool is_deleted(std::uint64_t slot) const { return deleted_[slot]; }
    // Caller-visible id of a slot: the custom id, or the slot itself.
    std::int64_t id_of(std::uint64_t slot) const {
        return custom_ids_ ? ids_[slot] : static_cast<std::int64_t>(slot);
    }

private:
    bool custom_ids_ = false;
    std::uint64_t slots_ = 0;
    std::uint64_t deleted_count_ = 0;
    std::vector<std::int64_t> ids_;
    std::unordered_map<std::int64_t, std::uint32_t> slot_of_;
    std::vector<bool> deleted_;
};

}  // namespace tarn::detail
