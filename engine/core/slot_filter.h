// The set of slots a filtered search may return: a bit set over an index's
// slots at one generation, built through the id map, immutable once built and
// shared freely between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn {

// The slots a filtered search may return: one bit per slot (bit s of word
// s / 64), built by an index from caller ids (Index::slot_filter). A set bit
// does not make a deleted slot visible: searches still skip deleted slots.
// permitted() counts the live slots the filter lets through when it was
// built, and permits_all() says it lets through every live slot of that
// moment (a search may then run unfiltered). Immutable once built; safe to
// share between threads.
class SlotFilter {
public:
    SlotFilter() = default;
    // slots bits, all set (deny-style start) or all clear (allow-style start).
    SlotFilter(std::uint64_t slots, bool all);

    bool allows(std::uint64_t slot) const {
        return slot < slots_ && ((words_[slot >> 6] >> (slot & 63)) & 1u) != 0;
    }
    std::uint64_t slots() const { return slots_; }
    std::uint64_t permitted() const { return permitted_; }
    bool permits_all() const { return permits_all_; }
    const std::vector<std::uint64_t>& words() const { return words_; }

    // Calls fn(slot) for every set bit below slots(), ascending; whole zero
    // words are skipped, so the cost is slots() / 64 words plus the set bits.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (std::size_t w = 0; w < words_.size(); ++w)
            for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
                fn(static_cast<std::uint64_t>(w) * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits)));
    }

    // Building (by the id map): each returns whether the bit changed.
    bool set(std::uint64_t slot);
    bool clear(std::uint64_t slot);
    void set_counts(std::uint64_t permitted, bool permits_all) {
        permitted_ = permitted;
        permits_all_ = permits_all;
    }

private:
    std::vector<std::uint64_t> words_;
    std::uint64_t slots_ = 0;
    std::uint64_t permitted_ = 0;
    bool permits_all_ = false;
};

}  // namespace tarn
