/*
 * Implements the slot and id bookkeeping of an index in one of three modes, chosen by custom_ids_
 * and mapped_: plain, where the id is the slot; custom, where ids_ holds one caller id per slot
 * and slot_of_ maps each live id back to its slot; and mapped, where runs_ and next_id_ describe
 * ids that skip dropped rows. add() validates through check() and, if anything throws, rolls back
 * through truncate(). remove() only sets deleted flags. find() serves remove, slot_filter and
 * live_slot. compacted() builds a fresh map without the deleted slots, and save()/load() write and
 * rebuild the record, with load() checking each invariant before it keeps the file's values.
 */
#include "core/id_map.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/index.h"
#include "core/sizes.h"
#include "io/mapped_file.h"
#include "io/serialize.h"

namespace tarn::detail {

void IdMap::check(std::size_t n, const std::int64_t* ids) const {
    // Written as n > kMaxSlots - slots_ rather than slots_ + n > kMaxSlots, so a huge n cannot
    // wrap the sum; slots_ is kept at or below kMaxSlots, so the subtraction cannot underflow.
    if (n > kMaxSlots - slots_) throw std::invalid_argument("an index holds at most 2^32 - 1 vectors");
    if (!custom_ids_) {
        if (ids != nullptr)
            throw std::invalid_argument("ids are not accepted: this index was created without custom ids");
        return;
    }
    if (ids == nullptr) throw std::invalid_argument("ids are required: this index was created with custom ids");
    // seen catches repeats within the batch and slot_of_ catches ids already live. Since remove()
    // erases ids from slot_of_, the id of a deleted vector may be given again to a new slot.
    std::unordered_set<std::int64_t> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t id = ids[i];
        if (id < 0) throw std::invalid_argument("ids must be >= 0, got " + std::to_string(id));
        if (!seen.insert(id).second)
            throw std::invalid_argument("duplicate id " + std::to_string(id) + " in this batch");
        if (slot_of_.count(id) != 0)
            throw std::invalid_argument("id " + std::to_string(id) + " is already in the index");
    }
}

void IdMap::add(std::size_t n, const std::int64_t* ids) {
    check(n, ids);
    // Remembered so the catch below can cut the map back to its state before this call.
    const std::uint64_t old_slots = slots_;
    try {
        // Geometric growth: adds of one row at a time stay linear overall.
        reserve_geometric(deleted_, slots_ + n);
        if (custom_ids_) {
            std::vector<std::int64_t>& slot_ids = ids_.owned();
            reserve_geometric(slot_ids, slots_ + n);
            const std::size_t live_after = slot_of_.size() + n;
            // Grows the hash table only when the batch would pass the load factor, and then to at
            // least twice the live count, so rehashes stay geometric like the vectors.
            if (live_after > slot_of_.bucket_count() * slot_of_.max_load_factor())
                slot_of_.reserve(std::max(live_after, 2 * slot_of_.size()));
            for (std::size_t i = 0; i < n; ++i) {
                // Each id enters slot_of_ before slot_ids and deleted_. If a later step throws,
                // truncate() erases only the entries whose slot is at or past old_slots.
                slot_of_.emplace(ids[i], static_cast<std::uint32_t>(slots_));
                slot_ids.push_back(ids[i]);
                deleted_.push_back(false);
                ++slots_;
            }
        } else if (mapped_) {
            // Room first: the appends below cannot throw, so next_id_, the
            // runs and the flags move together.
            if (n != 0) reserve_geometric(runs_, runs_.size() + 1);
            // Example: 5 plain slots, slot 4 removed and compacted, leaves run (0, 0) over 4 slots
            // with next_id_ 5. Adding then finds 0 + 4 != 5, so append_mapped opens run (4, 5).
            deleted_.resize(slots_ + n, false);
            if (n != 0) append_mapped(slots_, next_id_);
            next_id_ += static_cast<std::int64_t>(n);
            slots_ += n;
        } else {
            // Plain ids need no per-slot storage besides the deleted flag.
            deleted_.resize(slots_ + n, false);
            slots_ += n;
        }
    } catch (...) {
        // truncate() accepts partial states: deleted_ or ids_ longer than slots_, or slot_of_
        // entries for ids that never reached ids_.
        truncate(old_slots);
        throw;
    }
}

void IdMap::truncate(std::uint64_t slots) {
    // Returns early when no container reaches past slots, as in an add() rollback that failed
    // before anything grew.
    if (slots >= slots_ && deleted_.size() <= slots && ids_.size() <= slots) return;
    if (mapped_ && slots < slots_) {
        // The cut ids were issued consecutively from the first of them.
        next_id_ = mapped_id(slots);
        while (!runs_.empty() && runs_.back().slot >= slots) runs_.pop_back();
    }
    if (custom_ids_) {
        // Ids past the cut may or may not have reached slot_of_ (an add that
        // failed part-way); erase only entries that point at cut slots.
        for (std::size_t s = slots; s < ids_.size(); ++s) {
            auto it = slot_of_.find(ids_[s]);
            if (it != slot_of_.end() && it->second == s) slot_of_.erase(it);
        }
        if (ids_.size() > slots) ids_.owned().resize(slots);
    }
    if (deleted_.size() > slots) deleted_.resize(slots);
    if (slots_ > slots) slots_ = slots;
}

// Repeats are skipped because the first occurrence erases the id from slot_of_ (custom ids) or
// flags its slot, which find() then rejects.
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
        // Only the flag changes: the slot stays issued and counts in slots() until a compaction.
        deleted_[slot] = true;
        ++deleted_count_;
        ++count;
        // Slots stay below kMaxSlots, 2^32 - 1, so the cast to uint32 keeps them whole.
        if (removed_slots != nullptr) removed_slots->push_back(static_cast<std::uint32_t>(slot));
    }
    return count;
}

std::optional<std::uint64_t> IdMap::find(std::int64_t id) const {
    std::uint64_t slot;
    if (custom_ids_) {
        auto it = slot_of_.find(id);
        if (it == slot_of_.end()) return std::nullopt;
        slot = it->second;
    } else if (mapped_) {
        // The last run starting at or below id; its slots end where the next
        // run's begin.
        auto it = std::upper_bound(runs_.begin(), runs_.end(), id,
                                   [](std::int64_t v, const Run& r) { return v < r.id; });
        // No run starts at or below id, which covers negatives and any id below the first run's,
        // so the id has no slot.
        if (it == runs_.begin()) return std::nullopt;
        const std::uint64_t end = it == runs_.end() ? slots_ : it->slot;
        --it;
        // Example: runs (0, 0) and (3, 5) over 6 slots. Id 6 falls in the second run at slot 3 + 1
        // = 4, which is below end 6, so it is found. Id 4 falls in the first run at slot 4, which
        // is not below that run's end 3, so it is not found.
        slot = it->slot + static_cast<std::uint64_t>(id - it->id);
        if (slot >= end) return std::nullopt;
    } else {
        // Plain ids: the id is the slot, so negative ids and ids past the last slot are unknown.
        if (id < 0 || static_cast<std::uint64_t>(id) >= slots_) return std::nullopt;
        slot = static_cast<std::uint64_t>(id);
    }
    // Deleted slots report none in every mode; with custom ids, slot_of_ already lacks them.
    if (deleted_[slot]) return std::nullopt;
    return slot;
}

SlotFilter IdMap::slot_filter(std::span<const std::int64_t> ids, bool deny) const {
    SlotFilter filter(slots_, deny);
    // Bits change only at live slots (find() skips deleted ones), so the
    // changed bits count the live slots let through (allow) or held back
    // (deny), each once.
    std::uint64_t changed = 0;
    for (const std::int64_t id : ids) {
        const std::optional<std::uint64_t> slot = find(id);
        if (!slot) continue;
        changed += (deny ? filter.clear(*slot) : filter.set(*slot)) ? 1 : 0;
    }
    // With deny, the permitted count is the live slots minus those held back: with 8 live slots
    // and 3 live ids denied, 5 pass. The second count says whether every live slot passes.
    const std::uint64_t permitted = deny ? live() - changed : changed;
    filter.set_counts(permitted, permitted == live());
    return filter;
}

std::uint64_t IdMap::live_slot(std::int64_t id) const {
    const std::optional<std::uint64_t> slot = find(id);
    if (!slot) throw std::invalid_argument("id " + std::to_string(id) + " is not in the index");
    return *slot;
}

std::int64_t IdMap::mapped_id(std::uint64_t slot) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), slot,
                               [](std::uint64_t v, const Run& r) { return v < r.slot; });
    --it;  // runs_ starts at slot 0 whenever a slot exists
    // Example: with runs (0, 0) and (3, 5), slot 4 falls in the second run, giving id 5 + (4 - 3)
    // = 6.
    return it->id + static_cast<std::int64_t>(slot - it->slot);
}

void IdMap::append_mapped(std::uint64_t slot, std::int64_t id) {
    // The slot continues the last run when its id equals that run's id plus the slot's distance
    // from the run's first slot.
    if (!runs_.empty() && runs_.back().id + static_cast<std::int64_t>(slot - runs_.back().slot) == id) return;
    runs_.push_back(Run{slot, id});
}

IdMap IdMap::compacted(bool renumber) const {
    const std::uint64_t live_count = live();
    // With renumber and no custom ids, neither branch below runs, which leaves a plain map of
    // live_count slots whose ids are the new slots.
    IdMap out(custom_ids_);
    out.slots_ = live_count;
    out.deleted_.assign(live_count, false);
    if (custom_ids_) {
        std::vector<std::int64_t>& out_ids = out.ids_.owned();
        out_ids.reserve(live_count);
        out.slot_of_.reserve(live_count);
        for (std::uint64_t s = 0; s < slots_; ++s) {
            if (deleted_[s]) continue;
            out.slot_of_.emplace(ids_[s], static_cast<std::uint32_t>(out_ids.size()));
            out_ids.push_back(ids_[s]);
        }
    } else if (!renumber) {
        // One run per gap: counted first, so the runs take no spare room.
        std::size_t runs = 0;
        // prev starts at -1, so a first live id of 0 adds no count; each later jump in ids adds
        // one.
        std::int64_t prev = -1;
        for (std::uint64_t s = 0; s < slots_; ++s)
            if (!deleted_[s]) {
                const std::int64_t id = id_of(s);
                if (id != prev + 1) ++runs;
                prev = id;
            }
        out.runs_.reserve(runs);
        std::uint64_t next_slot = 0;
        for (std::uint64_t s = 0; s < slots_; ++s)
            if (!deleted_[s]) out.append_mapped(next_slot++, id_of(s));
        // A plain source's next id is its slot count, since its ids are its slots. Example: 5
        // plain slots with slots 1 and 3 deleted give live ids 0, 2 and 4 in three runs and
        // next_id_ 5, so the copy stays mapped.
        out.next_id_ = mapped_ ? next_id_ : static_cast<std::int64_t>(slots_);
        // No gap at all (ids 0 .. live - 1, numbering at live): plain slots.
        out.mapped_ = !(out.runs_.size() == 0 || (out.runs_.size() == 1 && out.runs_[0].id == 0)) ||
                      out.next_id_ != static_cast<std::int64_t>(live_count);
        if (!out.mapped_) {
            out.runs_ = {};
            out.next_id_ = 0;
        }
    }
    return out;
}

void IdMap::save(std::ostream& out, std::uint32_t version) const {
    // Flag byte: 1 for custom ids, 2 for mapped ids, 0 for plain. The record is the flag, the slot
    // count, the id section, the deleted bytes, then next_id_ for mapped maps in version 3 and
    // later.
    write_pod<std::uint8_t>(out, custom_ids_ ? 1 : (mapped_ ? 2 : 0));
    write_pod<std::uint64_t>(out, slots_);
    if (mapped_) {
        // Flag 2 (version 3 only): (slot, id) pairs of the runs.
        std::vector<std::int64_t> pairs;
        pairs.reserve(2 * runs_.size());
        for (const Run& r : runs_) {
            pairs.push_back(static_cast<std::int64_t>(r.slot));
            pairs.push_back(r.id);
        }
        write_vec(out, pairs);
    } else {
        // ids_ is empty for a plain map, so an empty section is written.
        write_vec(out, ids_);
    }
    std::vector<std::uint8_t> flags(deleted_.size());
    // vector<bool> packs its bits, so each flag is widened to one byte for the file.
    for (std::size_t s = 0; s < deleted_.size(); ++s) flags[s] = deleted_[s] ? 1 : 0;
    write_vec(out, flags);
    if (version >= 3 && mapped_) write_pod<std::int64_t>(out, next_id_);
}

IdMap IdMap::load(std::istream& in, std::uint64_t expected_slots, std::uint32_t version) {
    if (version <= 1) {
        IdMap plain(false);
        // Version 1 maps are rebuilt by adding expected_slots plain slots; through check(), this
        // rejects counts above kMaxSlots.
        plain.add(static_cast<std::size_t>(expected_slots), nullptr);
        return plain;
    }
    const auto flag = read_pod<std::uint8_t>(in);
    const auto slot_count = read_pod<std::uint64_t>(in);
    // Flag 2 (mapped ids) exists only in version 3 records: at most one run
    // per slot, two values each.
    const bool mapped = flag == 2 && version >= 3;
    // Custom ids are used in place from a mapped file (read_section).
    Section<std::int64_t> ids = read_section<std::int64_t>(in, mapped ? 2 * std::min(slot_count, kMaxSlots) : slot_count);
    if (slot_count != expected_slots || expected_slots > kMaxSlots) throw_corrupt("id map slot count mismatch");
    // A mapped record needs an even count of values, one (slot, id) pair per run. Otherwise the
    // flag must be 0 or 1, with one id per slot for custom ids and none for plain. A flag of 2 in
    // a record before version 3 fails here.
    if (mapped ? ids.size() % 2 != 0 : (flag > 1 || ids.size() != (flag ? slot_count : 0)))
        throw_corrupt("invalid id map shape");
    std::vector<std::uint8_t> flags = read_vec<std::uint8_t>(in, slot_count);
    if (flags.size() != slot_count) throw_corrupt("invalid deleted flags length");
    for (const std::uint8_t f : flags)
        if (f > 1) throw_corrupt("invalid deleted flag value");

    IdMap map(flag == 1);
    if (mapped) {
        const auto next_id = read_pod<std::int64_t>(in);
        // Runs as compaction writes them: the first at slot 0, slots
        // increasing, a real gap between the ids of neighbours, every id
        // below next_id.
        std::vector<Run> runs(ids.size() / 2);
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const std::int64_t slot = ids[2 * r];
            const std::int64_t id = ids[2 * r + 1];
            if (slot < 0 || static_cast<std::uint64_t>(slot) >= slot_count || id < 0 ||
                (r == 0 ? slot != 0 : slot <= ids[2 * r - 2]))
                throw_corrupt("invalid mapped ids");
            runs[r] = Run{static_cast<std::uint64_t>(slot), id};
        }
        // A map that has slots needs a run starting at slot 0.
        if (runs.empty() && slot_count != 0) throw_corrupt("invalid mapped ids");
        // The id after each run's last one; its slots end where the next run's begin.
        auto after = [&](std::size_t r) -> std::int64_t {
            const std::uint64_t end = r + 1 < runs.size() ? runs[r + 1].slot : slot_count;
            const std::uint64_t len = end - runs[r].slot;
            // Refuses corrupt ids whose run end would overflow int64.
            if (runs[r].id > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(len))
                throw_corrupt("invalid mapped ids");
            return runs[r].id + static_cast<std::int64_t>(len);
        };
        for (std::size_t r = 0; r + 1 < runs.size(); ++r)
            if (runs[r + 1].id <= after(r)) throw_corrupt("invalid mapped ids");
        const std::int64_t end_id = runs.empty() ? 0 : after(runs.size() - 1);
        // next_id may not lie below the id after the last run's last id; INT64_MAX is refused as
        // well.
        if (next_id == std::numeric_limits<std::int64_t>::max() || next_id < end_id)
            throw_corrupt("invalid next id");
        // Ids 0 .. slots - 1 and numbering at slots: the plain map.
        const bool plain = (runs.empty() || (runs.size() == 1 && runs[0].id == 0)) &&
                           next_id == static_cast<std::int64_t>(slot_count);
        if (!plain) {
            map.mapped_ = true;
            map.next_id_ = next_id;
            map.runs_ = std::move(runs);
        }
        // Releases the pairs, so ids_ below stays empty for mapped and plain maps.
        ids = {};
    }
    map.slots_ = slot_count;
    map.ids_ = std::move(ids);
    map.deleted_.resize(slot_count);
    if (map.custom_ids_) map.slot_of_.reserve(slot_count);
    for (std::uint64_t s = 0; s < slot_count; ++s) {
        if (flags[s]) {
            map.deleted_[s] = true;
            ++map.deleted_count_;
        } else if (map.custom_ids_) {
            // Only live custom ids must be unique; a deleted slot may hold an id that a later slot
            // reused.
            if (!map.slot_of_.emplace(map.ids_[s], static_cast<std::uint32_t>(s)).second)
                throw_corrupt("duplicate live id");
        }
    }
    return map;
}

}  // namespace tarn::detail
