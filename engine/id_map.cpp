/*
 * Maps each slot (a row's position in insertion order) to the id callers see, in one of three
 * modes: custom ids (ids_ per slot plus slot_of_ from live id to slot), mapped ids (ids_ strictly
 * increasing, new ones issued from next_id_), or plain (the id is the slot, nothing stored). A
 * per-slot deleted_ flag marks tombstones; remove sets it, and compacted() builds a fresh map
 * holding only the live slots. add() validates the whole batch with check() before touching any
 * state, and on a failure truncate() rolls every array back to the old slot count. save() and
 * load() write and read the same layout, tagged 0, 1 or 2 for plain, custom or mapped.
 */
#include "id_map.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "index.h"
#include "serialize.h"

namespace tarn::detail {

void IdMap::check(std::size_t n, const std::int64_t* ids) const {
    // Written as a subtraction so that slots_ + n cannot wrap around for a huge n.
    if (n > kMaxSlots - slots_) throw std::invalid_argument("an index holds at most 2^32 - 1 vectors");
    if (!custom_ids_) {
        if (ids != nullptr)
            throw std::invalid_argument("ids are not accepted: this index was created without custom ids");
        return;
    }
    if (ids == nullptr) throw std::invalid_argument("ids are required: this index was created with custom ids");
    std::unordered_set<std::int64_t> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t id = ids[i];
        if (id < 0) throw std::invalid_argument("ids must be >= 0, got " + std::to_string(id));
        if (!seen.insert(id).second)
            throw std::invalid_argument("duplicate id " + std::to_string(id) + " in this batch");
        // slot_of_ holds only live ids (remove() erases them), so an id that was removed may be
        // added again.
        if (slot_of_.count(id) != 0)
            throw std::invalid_argument("id " + std::to_string(id) + " is already in the index");
    }
}

// All or nothing: either all n slots are appended or the map is left as it was.
void IdMap::add(std::size_t n, const std::int64_t* ids) {
    check(n, ids);
    const std::uint64_t old_slots = slots_;
    try {
        // Geometric growth: adds of one row at a time stay linear overall.
        reserve_geometric(deleted_, slots_ + n);
        if (custom_ids_) {
            reserve_geometric(ids_, slots_ + n);
            const std::size_t live_after = slot_of_.size() + n;
            // Rehashes at most once per batch, and to at least twice the live count, so a run of
            // one-row adds does not rehash on every call.
            if (live_after > slot_of_.bucket_count() * slot_of_.max_load_factor())
                slot_of_.reserve(std::max(live_after, 2 * slot_of_.size()));
            for (std::size_t i = 0; i < n; ++i) {
                // The table entry is made before the arrays grow; truncate() erases only entries
                // that point at cut slots, so a partial loop is undone either way.
                slot_of_.emplace(ids[i], static_cast<std::uint32_t>(slots_));
                ids_.push_back(ids[i]);
                deleted_.push_back(false);
                ++slots_;
            }
        } else if (mapped_) {
            // Reserved first: the appends below cannot throw, so next_id_
            // and the arrays move together.
            reserve_geometric(ids_, slots_ + n);
            deleted_.resize(slots_ + n, false);
            // Mapped ids continue from next_id_: with next_id_ 10 and n 3, the new slots get ids
            // 10, 11 and 12.
            for (std::size_t i = 0; i < n; ++i) ids_.push_back(next_id_ + static_cast<std::int64_t>(i));
            next_id_ += static_cast<std::int64_t>(n);
            slots_ += n;
        } else {
            // Plain ids are the slots themselves, so only the flags grow.
            deleted_.resize(slots_ + n, false);
            slots_ += n;
        }
    } catch (...) {
        truncate(old_slots);
        throw;
    }
}

void IdMap::truncate(std::uint64_t slots) {
    // Nothing lies past the cut: the common case of an add that succeeded or never began.
    if (slots >= slots_ && deleted_.size() <= slots && ids_.size() <= slots) return;
    if (custom_ids_) {
        // Ids past the cut may or may not have reached slot_of_ (an add that
        // failed part-way); erase only entries that point at cut slots.
        for (std::size_t s = slots; s < ids_.size(); ++s) {
            auto it = slot_of_.find(ids_[s]);
            if (it != slot_of_.end() && it->second == s) slot_of_.erase(it);
        }
        if (ids_.size() > slots) ids_.resize(slots);
    } else if (mapped_ && ids_.size() > slots) {
        // The cut ids were issued consecutively from the first of them.
        next_id_ = ids_[slots];
        ids_.resize(slots);
    }
    if (deleted_.size() > slots) deleted_.resize(slots);
    if (slots_ > slots) slots_ = slots;
}

// Returns how many ids were newly removed: ids that are unknown, already removed or repeated in
// the span are skipped, because both lookups fail on a tombstone. Each removed slot is appended to
// removed_slots in the order its id was met.
std::size_t IdMap::remove(std::span<const std::int64_t> ids, std::vector<std::uint32_t>* removed_slots) {
    std::size_t count = 0;
    for (const std::int64_t id : ids) {
        std::uint64_t slot;
        if (custom_ids_) {
            auto it = slot_of_.find(id);
            if (it == slot_of_.end()) continue;
            slot = it->second;
            slot_of_.erase(it);
        } else {
            const std::optional<std::uint64_t> found = find(id);
            if (!found) continue;
            slot = *found;
        }
        deleted_[slot] = true;
        ++deleted_count_;
        ++count;
        if (removed_slots != nullptr) removed_slots->push_back(static_cast<std::uint32_t>(slot));
    }
    return count;
}

// Returns the live slot holding id, or nothing for an unknown or removed id.
std::optional<std::uint64_t> IdMap::find(std::int64_t id) const {
    std::uint64_t slot;
    if (custom_ids_) {
        auto it = slot_of_.find(id);
        if (it == slot_of_.end()) return std::nullopt;
        slot = it->second;
    } else if (mapped_) {
        // Binary search relies on ids_ being strictly increasing; for example ids_ {0, 3, 7} gives
        // id 7 slot 2, and id 5 no slot.
        const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
        if (it == ids_.end() || *it != id) return std::nullopt;
        slot = static_cast<std::uint64_t>(it - ids_.begin());
    } else {
        if (id < 0 || static_cast<std::uint64_t>(id) >= slots_) return std::nullopt;
        slot = static_cast<std::uint64_t>(id);
    }
    if (deleted_[slot]) return std::nullopt;
    return slot;
}

std::uint64_t IdMap::live_slot(std::int64_t id) const {
    const std::optional<std::uint64_t> slot = find(id);
    if (!slot) throw std::invalid_argument("id " + std::to_string(id) + " is not in the index");
    return *slot;
}

// Live slots keep their relative order and become slots 0 .. live - 1. With renumber and plain or
// mapped ids, the ids become those slots as well; custom ids are always kept.
IdMap IdMap::compacted(bool renumber) const {
    const std::uint64_t live_count = live();
    IdMap out(custom_ids_);
    out.slots_ = live_count;
    out.deleted_.assign(live_count, false);
    if (custom_ids_ || !renumber) {
        out.ids_.reserve(live_count);
        for (std::uint64_t s = 0; s < slots_; ++s)
            if (!deleted_[s]) out.ids_.push_back(id_of(s));
    }
    if (custom_ids_) {
        out.slot_of_.reserve(live_count);
        for (std::size_t s = 0; s < out.ids_.size(); ++s)
            out.slot_of_.emplace(out.ids_[s], static_cast<std::uint32_t>(s));
    } else if (!renumber) {
        // A plain map has issued exactly slots_ ids, so that is its next id.
        const std::int64_t next_id = mapped_ ? next_id_ : static_cast<std::int64_t>(slots_);
        // Strictly increasing ids below next_id == live count are exactly
        // 0 .. live - 1: the slots again, so nothing needs storing.
        if (next_id == static_cast<std::int64_t>(live_count)) {
            out.ids_ = {};
        } else {
            out.mapped_ = true;
            out.stored_ids_ = true;
            out.next_id_ = next_id;
        }
    }
    return out;
}

void IdMap::save(std::ostream& out, std::uint32_t version) const {
    // A map that is both custom and mapped would be written as custom, since the first test wins.
    write_pod<std::uint8_t>(out, custom_ids_ ? 1 : (mapped_ ? 2 : 0));
    write_pod<std::uint64_t>(out, slots_);
    write_vec(out, ids_);
    std::vector<std::uint8_t> flags(deleted_.size());
    for (std::size_t s = 0; s < deleted_.size(); ++s) flags[s] = deleted_[s] ? 1 : 0;
    write_vec(out, flags);
    if (version >= 3 && mapped_) write_pod<std::int64_t>(out, next_id_);
}

// Every field is checked before any state is built, and a bad record throws through throw_corrupt.
IdMap IdMap::load(std::istream& in, std::uint64_t expected_slots, std::uint32_t version) {
    const auto flag = read_pod<std::uint8_t>(in);
    const auto slot_count = read_pod<std::uint64_t>(in);
    std::vector<std::int64_t> ids = read_vec<std::int64_t>(in, slot_count);
    if (slot_count != expected_slots || expected_slots > kMaxSlots) throw_corrupt("id map slot count mismatch");
    // Flag 2 (mapped ids) exists only in version 3 records.
    const std::uint8_t max_flag = version >= 3 ? 2 : 1;
    // Stored ids exist only for custom (1) and mapped (2) records, one per slot.
    if (flag > max_flag || ids.size() != (flag ? slot_count : 0)) throw_corrupt("invalid id map shape");
    std::vector<std::uint8_t> flags = read_vec<std::uint8_t>(in, slot_count);
    if (flags.size() != slot_count) throw_corrupt("invalid deleted flags length");
    for (const std::uint8_t f : flags)
        if (f > 1) throw_corrupt("invalid deleted flag value");

    IdMap map(flag == 1);
    if (flag == 2) {
        const auto next_id = read_pod<std::int64_t>(in);
        for (std::size_t s = 0; s < ids.size(); ++s)
            if (ids[s] < 0 || (s > 0 && ids[s] <= ids[s - 1])) throw_corrupt("invalid mapped ids");
        // next_id must exceed every stored id, be at least the slot count, and stay below the
        // largest int64 so that issuing it cannot overflow.
        if (next_id < static_cast<std::int64_t>(slot_count) || next_id == std::numeric_limits<std::int64_t>::max() ||
            (!ids.empty() && next_id <= ids.back()))
            throw_corrupt("invalid next id");
        // A record whose ids are its slots is the plain map.
        if (next_id == static_cast<std::int64_t>(slot_count)) {
            ids.clear();
        } else {
            map.mapped_ = true;
            map.stored_ids_ = true;
            map.next_id_ = next_id;
        }
    }
    map.slots_ = slot_count;
    map.ids_ = std::move(ids);
    map.deleted_.resize(slot_count);
    if (map.custom_ids_) map.slot_of_.reserve(slot_count);
    // Removed slots' ids never enter slot_of_, matching remove(), so only live custom ids must be
    // unique.
    for (std::uint64_t s = 0; s < slot_count; ++s) {
        if (flags[s]) {
            map.deleted_[s] = true;
            ++map.deleted_count_;
        } else if (map.custom_ids_) {
            if (!map.slot_of_.emplace(map.ids_[s], static_cast<std::uint32_t>(s)).second)
                throw_corrupt("duplicate live id");
        }
    }
    return map;
}

}  // namespace tarn::detail
