// Slot and id bookkeeping owned by every index: slots in insertion order,
// optional caller ids, deletion flags and the 2^32 - 1 slot limit.
//
// Without custom ids an index numbers its vectors itself: the id of a vector
// is the number of vectors added before it. Until the first compaction that
// drops rows, that id is the slot and nothing is stored per slot. Compaction
// moves the live rows down to slots 0 .. live - 1 in their old order, so from
// then on ids still increase with the slot but skip the dropped ones: the map
// holds the runs of consecutive ids (one entry per gap, so memory and file
// grow with the rows dropped, not with the rows kept; lookups are binary
// searches over the runs) and the next id to issue ("mapped" ids).
//
// Invariants: one deleted flag per slot; with custom ids, one id per slot and
// exactly the live ids in the id-to-slot map; with mapped ids, runs start at
// slot 0 with strictly increasing slots, a gap between the ids of
// neighbouring runs, and every id below next_id; slots are never reused (a removal
// only sets the flag; only compact() drops slots). Storage grows
// geometrically, so adding rows one call at a time costs O(n) overall.
//
// Threading: the const members may run concurrently with each other; the
// others need exclusive access (its owning index's rule).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/index.h"
#include "io/section.h"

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

    // The live slot holding id, or none for an unknown or deleted id.
    std::optional<std::uint64_t> find(std::int64_t id) const;
    // A copy without the deleted slots: live slots keep their order and become
    // 0 .. live() - 1. Custom ids keep their ids; otherwise the ids are kept
    // too (mapped from then on, and numbering continues where it was), unless
    // renumber is set, which makes the new slots the ids and restarts
    // numbering at live() (for a RefineIndex's base, whose ids are the
    // wrapper's slots). All or nothing; the new storage has no spare capacity.
    IdMap compacted(bool renumber) const;
    // The filter behind Index::slot_filter: with deny false, the live slots
    // of ids; with deny true, every slot but those of ids. One find() per id
    // and slots() / 64 words; unknown, repeated and deleted ids change
    // nothing.
    SlotFilter slot_filter(std::span<const std::int64_t> ids, bool deny) const;
    // The live slot holding id; throws std::invalid_argument
    // "id <id> is not in the index" for an unknown or deleted id.
    std::uint64_t live_slot(std::int64_t id) const;
    // Whether every id is its slot and the next id is slots(): no custom ids
    // and no compaction that dropped rows.
    bool ids_are_slots() const { return !custom_ids_ && !mapped_; }

    // The oldest file format version that can hold this map: 2, or 3 for
    // mapped ids (which only version 3 records carry).
    std::uint32_t file_version() const { return mapped_ ? 3 : 2; }
    // Writes the record for a file of this format version (>= file_version()).
    void save(std::ostream& out, std::uint32_t version = 2) const;
    // Reads a record of a file of this format version (2 or later). Version 1
    // files have no record: their map is expected_slots live slots numbered
    // from 0, without custom ids, and nothing is read.
    static IdMap load(std::istream& in, std::uint64_t expected_slots, std::uint32_t version = 2);

    // Appends the capacity of each per-slot container (deleted flags, custom
    // ids, id runs, id-to-slot buckets): Index::storage_capacities.
    void append_capacities(std::vector<std::size_t>& out) const {
        out.insert(out.end(), {deleted_.capacity(), ids_.capacity(), runs_.capacity(), slot_of_.bucket_count()});
    }

    bool custom_ids() const { return custom_ids_; }
    std::uint64_t slots() const { return slots_; }
    std::uint64_t deleted_count() const { return deleted_count_; }
    std::uint64_t live() const { return slots_ - deleted_count_; }
    bool is_deleted(std::uint64_t slot) const { return deleted_[slot]; }
    // Caller-visible id of a slot: the custom id, or the slot itself.
    std::int64_t id_of(std::uint64_t slot) const {
        if (custom_ids_) return ids_[slot];
        return mapped_ ? mapped_id(slot) : static_cast<std::int64_t>(slot);
    }

private:
    // Mapped ids: slots slot .. (next run's slot - 1) hold ids id, id + 1, ...
    struct Run {
        std::uint64_t slot;
        std::int64_t id;
    };
    std::int64_t mapped_id(std::uint64_t slot) const;
    // Appends slot with id to the runs (a new run unless it continues the last).
    void append_mapped(std::uint64_t slot, std::int64_t id);

    bool custom_ids_ = false;
    bool mapped_ = false;       // no custom ids, and ids differ from slots (after compaction)
    std::int64_t next_id_ = 0;  // mapped ids only: the id the next add issues
    std::vector<Run> runs_;     // mapped ids only
    std::uint64_t slots_ = 0;
    std::uint64_t deleted_count_ = 0;
    Section<std::int64_t> ids_;  // custom ids: one per slot (borrowed from a mapped file, or owned)
    std::unordered_map<std::int64_t, std::uint32_t> slot_of_;
    std::vector<bool> deleted_;
};

}  // namespace tarn::detail
