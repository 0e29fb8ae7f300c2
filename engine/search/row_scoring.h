// Scoring stored rows against a query, four rows per kernel call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/selection.h"

namespace tarn {
namespace detail {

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

}  // namespace tarn
