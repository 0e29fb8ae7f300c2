// Scoring rows against queries under an index's metric, four distances per
// kernel call: the one loop every exact scoring path runs (flat scans,
// IVF-Flat scans, refine re-ranking), and the row scorer for rows gathered
// by slot.
//
// Each distance equals pair_distance of the same two vectors bit for bit
// (the four-lane kernels run four independent sums in the single kernels'
// order; squared differences and products do not depend on which vector
// comes first), so a path may score a pair alone or in a group of four and
// answer the same. Stateless functions and per-query scorers: no locking,
// one thread each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/metric.h"
#include "kernels/distance.h"
#include "search/selection.h"

namespace tarn {
namespace detail {

// Distances between `fixed` and count other vectors of dim floats, the j-th
// at other(j): emit(j, distance) for j = 0, 1, ... in order, four per kernel
// call while four remain, then one at a time.
template <class Other, class Emit>
inline void score_each(Metric metric, const float* fixed, std::size_t dim, std::size_t count, Other&& other,
                       Emit&& emit) {
    float d[4];
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const float* v[4] = {other(j), other(j + 1), other(j + 2), other(j + 3)};
        pair_distance_x4(metric, v, fixed, dim, d);
        for (std::size_t t = 0; t < 4; ++t) emit(j + t, d[t]);
    }
    for (; j < count; ++j) emit(j, pair_distance(metric, other(j), fixed, dim));
}

// Scores stored rows (slot s at rows + s * dim) against one query and offers
// each (distance, slot) to a TopK, four rows per kernel call (four
// independent sums, each the distance one pair_distance call gives). The
// selector's kept set does not depend on the order rows are pushed in, so a
// pushed row is prefetched and scored a group later, when it has arrived
// from memory (gathered rows are rarely in cache); finish() scores the rest.
class RowScorer {
public:
    RowScorer(Metric metric, const float* rows, std::size_t dim, const float* query, TopK& top)
        : metric_(metric), rows_(rows), dim_(dim), query_(query), top_(top) {}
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

    Metric metric_;
    const float* rows_;
    std::size_t dim_;
    const float* query_;
    TopK& top_;
    std::uint64_t pending_[8];
    std::size_t waiting_ = 0;
};

}  // namespace detail

}  // namespace tarn
