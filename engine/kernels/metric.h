// The distance an index ranks its vectors by, fixed when the index is made.
//
// Every metric is a distance, nearest first, so selection, padding (+inf)
// and the merge of partial answers work the same for all of them:
//   L2      squared Euclidean distance, no square root;
//   IP      -dot(q, x): the inner product negated, exact in float32, so the
//           largest inner product comes first (similarity = -distance);
//   COSINE  1 - dot(q, x) over vectors the index normalised to unit length
//           on the way in (rows when added, queries when asked), so a
//           cosine index stores and returns normalised vectors. A zero
//           vector stays zero and lies at distance 1 from everything.
// The values are the metric byte of the index file.
#pragma once

#include <cstdint>

namespace tarn {

enum class Metric : std::uint8_t { L2 = 0, IP = 1, COSINE = 2 };

// Largest valid metric byte.
inline constexpr std::uint8_t kMaxMetric = static_cast<std::uint8_t>(Metric::COSINE);

// Lower-case name: "l2", "ip" or "cosine".
inline const char* metric_name(Metric m) {
    switch (m) {
        case Metric::L2: return "l2";
        case Metric::IP: return "ip";
        case Metric::COSINE: return "cosine";
    }
    return "?";
}

}  // namespace tarn
