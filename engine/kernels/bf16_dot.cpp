#include "kernels/bf16_dot.h"

namespace tarn::detail {

std::uint16_t to_bf16(float x) {
    const auto u = std::bit_cast<std::uint32_t>(x);
    // A NaN keeps its sign and becomes quiet, so no payload in the dropped
    // half can turn it into an infinity.
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((u >> 16) | 0x0040u);
    // Round half to even on the dropped 16 bits; a carry into the exponent
    // is the correct rounding (up to the next binade, or to infinity).
    return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

void bf16_split_query(const float* q, std::size_t dim, float* even, float* odd) {
    const std::size_t half = bf16_padded(dim) / 2;
    for (std::size_t i = 0; i < half; ++i) {
        even[i] = 2 * i < dim ? q[2 * i] : 0.0f;
        odd[i] = 2 * i + 1 < dim ? q[2 * i + 1] : 0.0f;
    }
}

}  // namespace tarn::detail
