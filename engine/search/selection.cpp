#include "search/selection.h"
#include "kernels/screen.h"

#include <algorithm>
#include <vector>

namespace tarn {

namespace detail {

std::size_t select_smallest(const float* keys, std::size_t n, std::size_t k, SelectScratch& scratch,
                            Candidate* out) {
    k = std::min(k, n);
    if (k == 0) return 0;
    const auto less = [](const Candidate& a, const Candidate& b) { return candidate_less(a, b); };
    std::vector<Candidate>& cand = scratch.candidates;
    cand.clear();
    // A prefix a few times k long: its k-th smallest number u leaves about
    // n / 4 of the keys at or below it when keys are spread alike.
    const std::size_t prefix = std::min(n, 4 * k + 64);
    std::vector<float>& sample = scratch.sample;
    sample.clear();
    for (std::size_t i = 0; i < prefix; ++i)
        if (keys[i] == keys[i]) sample.push_back(keys[i]);
    if (sample.size() >= k) {
        std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(k - 1), sample.end());
        const float u = sample[k - 1];
        // Every key ranked among the k smallest is at or below u: eight
        // keys per compare, then the ones that passed.
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            unsigned mask = mask8_le(keys + i, u);
            for (; mask != 0; mask &= mask - 1) {
                const std::size_t j = i + static_cast<std::size_t>(__builtin_ctz(mask));
                cand.push_back(Candidate{keys[j], j});
            }
        }
        for (; i < n; ++i)
            if (keys[i] <= u) cand.push_back(Candidate{keys[i], i});
    } else {
        // Mostly NaN keys, or k near n: rank them all.
        for (std::size_t i = 0; i < n; ++i) cand.push_back(Candidate{keys[i], i});
    }
    if (cand.size() > k)
        std::nth_element(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k - 1), cand.end(), less);
    std::copy(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k), out);
    return k;
}

}  // namespace detail

}  // namespace tarn
