/*
 * Deferred scoring for RowScorer: push() prefetches a row and queues its slot, score_four() scores
 * the four oldest queued slots in one kernel call, and finish() scores the rest, so each slot
 * pushed before finish() is offered to the TopK once.
 */
#include "search/row_scoring.h"


#include "kernels/distance.h"

namespace tarn {

namespace detail {

void RowScorer::prefetch(std::uint64_t slot) const {
    const char* row = reinterpret_cast<const char*>(rows_ + slot * dim_);
    const std::size_t bytes = dim_ * sizeof(float);
    // One prefetch per 64 bytes, then the row's last byte, because a row that does not start on a
    // 64-byte boundary can end in one more line.
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(row + off, 0, 3);
    __builtin_prefetch(row + bytes - 1, 0, 3);
}

void RowScorer::score_four() {
    const float* r[4] = {rows_ + pending_[0] * dim_, rows_ + pending_[1] * dim_, rows_ + pending_[2] * dim_,
                         rows_ + pending_[3] * dim_};
    float d[4];
    pair_distance_x4(metric_, r, query_, dim_, d);
    for (std::size_t j = 0; j < 4; ++j) top_.offer(Candidate{d[j], pending_[j]});
    // When push calls this, waiting_ is 8: slots 4..7 move to 0..3 and stay oldest first.
    for (std::size_t j = 4; j < waiting_; ++j) pending_[j - 4] = pending_[j];
    waiting_ -= 4;
}

void RowScorer::finish() {
    // Fewer than eight can be waiting here, so there is at most one group of four: with six
    // waiting, four are scored in one call and two one at a time.
    if (waiting_ >= 4) score_four();
    for (std::size_t j = 0; j < waiting_; ++j)
        top_.offer(Candidate{pair_distance(metric_, rows_ + pending_[j] * dim_, query_, dim_), pending_[j]});
    waiting_ = 0;
}

}  // namespace detail

}  // namespace tarn
