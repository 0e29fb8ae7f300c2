/*
 * Builds and edits the bit set behind SlotFilter. With all set, the last word keeps only real
 * slots: for example, 70 slots give two words, and the second one holds only bits 0..5.
 */
#include "core/slot_filter.h"

namespace tarn {

// ---- SlotFilter ----------------------------------------------------------------

SlotFilter::SlotFilter(std::uint64_t slots, bool all)
    : words_(static_cast<std::size_t>((slots + 63) / 64), all ? ~std::uint64_t{0} : 0), slots_(slots) {
    // Bits past the last slot stay clear, so for_each never reports them.
    if (all && slots % 64 != 0) words_.back() = (std::uint64_t{1} << (slots % 64)) - 1;
}

// Slot 70 maps to word 1, bit 6. The slot must be below slots().
bool SlotFilter::set(std::uint64_t slot) {
    std::uint64_t& w = words_[slot >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    const bool changed = (w & bit) == 0;
    w |= bit;
    return changed;
}

bool SlotFilter::clear(std::uint64_t slot) {
    std::uint64_t& w = words_[slot >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    const bool changed = (w & bit) != 0;
    w &= ~bit;
    return changed;
}

}  // namespace tarn
