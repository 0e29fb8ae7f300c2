// An index whose slots are numbered by an id map: the base of every index
// kind. Holds the id map (caller ids <-> slots, deleted flags) and answers
// everything that only needs it, once for all kinds.
//
// Invariant: id_map_.slots() is the index's slots(); a kind keeps its own
// per-slot storage the same length. Threading is Index's rule: the const
// members here are reads and may run concurrently with each other and with
// searches; the id map changes only inside the kind's exclusive operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "core/id_map.h"
#include "core/index.h"
#include "io/serialize.h"

namespace tarn {

class MappedIndex : public Index {
public:
    std::size_t slots() const final { return static_cast<std::size_t>(id_map_.slots()); }
    bool custom_ids() const final { return id_map_.custom_ids(); }
    std::size_t size() const final { return static_cast<std::size_t>(id_map_.live()); }
    bool contains(std::int64_t id) const final { return id_map_.find(id).has_value(); }
    SlotFilter slot_filter(std::span<const std::int64_t> ids, bool deny) const final {
        return id_map_.slot_filter(ids, deny);
    }
    // Whether slot (< slots()) holds a removed vector.
    bool is_deleted(std::uint64_t slot) const { return id_map_.is_deleted(slot); }

protected:
    explicit MappedIndex(bool custom_ids, Metric metric = Metric::L2) : Index(metric), id_map_(custom_ids) {}

    bool ids_are_slots() const override { return id_map_.ids_are_slots(); }
    std::uint32_t file_version() const override {
        return metric() == Metric::L2 ? id_map_.file_version() : detail::kMetricFormatVersion;
    }

    // Throws std::invalid_argument unless every filter among filters[0, n)
    // (null: none) covers the current slots.
    void check_filters(const SlotFilter* const* filters, std::size_t n) const {
        for (std::size_t i = 0; filters != nullptr && i < n; ++i)
            if (filters[i] != nullptr && filters[i]->slots() != id_map_.slots())
                throw std::invalid_argument("the filter was built for another state of the index");
    }

    detail::IdMap id_map_;
};

}  // namespace tarn
