/*
 * Scores one query as a batch of one through score_sq_multi, so both agree bit for bit.
 */
#include "kernels/sq_scan.h"

namespace tarn::detail {

void score_sq(Metric metric, const SqLayout& layout, const float* q, const std::uint8_t* codes, std::size_t n,
              float* out) {
    score_sq_multi(metric, layout, &q, 1, codes, n, &out);
}

}  // namespace tarn::detail
