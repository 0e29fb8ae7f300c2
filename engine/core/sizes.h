// Size arithmetic shared by the engine's storage and planning code: growth
// of per-row containers, and products of sizes that must not wrap around.
// Header-only, no state.
#pragma once

#include <cstddef>
#include <limits>

namespace tarn::detail {

// Makes room for `total` elements in v, growing its capacity at least
// geometrically (doubling), so that n appends made one call at a time cost
// O(n) overall; afterwards appending up to `total` elements cannot throw.
template <class Vector>
void reserve_geometric(Vector& v, std::size_t total) {
    if (total <= v.capacity()) return;
    const std::size_t doubled = v.capacity() > v.max_size() / 2 ? v.max_size() : 2 * v.capacity();
    v.reserve(total > doubled ? total : doubled);
}

// a * b, or the largest size_t where the product would wrap around: a size
// computed from untrusted counts then fails a later limit check instead of
// passing it as a small number.
inline std::size_t saturating_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
    return a * b;
}

}  // namespace tarn::detail
