// IVFIndex's split scoring of short PQ lists under L2 (Precomputed and plain
// ADC): no table per (query, list) pair; each code's entry in subspace s is
// looked up in the query's inner table (-2 <q_s, codeword>) and in the list's
// term table (2 <c_s, codeword> + |codeword|^2, gathered once per list for
// every pair that probes it) and added per code, the probe's coarse distance
// joining subspace 0's entry. Used by scan() and scan_codes() alike, so every
// pair's sums are the same floats on the single and batch paths. Reads only:
// scratch is per thread, sized per shape.
#include "ivf/ivf_index.h"

#include <vector>

#include "kernels/pq_scan.h"

namespace tarn {
namespace {

// A table per pair costs M * K additions (Precomputed: inner + block, plain
// ADC: M * K residual entries of S multiply-adds each) and is then read by
// one lookup per code and subspace; split scoring costs one more lookup and
// addition per code and subspace and no table. Both scale with M, so the
// switch point is a list length in units of K, measured at dim 128, M 16,
// K 256 on the docstrings set (nlist 768, lists of ~52 codes) and on the
// 200k mixture (nlist 1,024), one and two cores:
//   Precomputed: split while E <= K / 2 (128 codes at K 256);
//   plain ADC:   split while E <= K / 2.
constexpr std::size_t kSplitPrecomputedNum = 1, kSplitPrecomputedDen = 2;
constexpr std::size_t kSplitAdcNum = 1, kSplitAdcDen = 2;

}  // namespace

bool IVFIndex::split_pays(Scoring mode, std::size_t entries) const {
    if (!pq_ || entries == 0) return false;
    const std::size_t K = pq_->centroids_per_subspace();
    if (mode == Scoring::Precomputed) return entries * kSplitPrecomputedDen <= kSplitPrecomputedNum * K;
    if (mode == Scoring::Adc) return entries * kSplitAdcDen <= kSplitAdcNum * K;
    return false;
}

void IVFIndex::score_split(const InvertedList& lst, const float* block, const float* const* inner,
                           const float* coarse, std::size_t pairs, float* const* out) const {
    const std::size_t M = pq_->num_subspaces();
    const std::size_t K = pq_->centroids_per_subspace();
    const std::size_t E = lst.ids.size();
    const std::size_t stride = (E + 7) / 8 * 8;
    struct SplitScratch {
        std::vector<std::uint8_t> codes_t;
        std::vector<float> terms;
    };
    static thread_local SplitScratch sc;
    if (sc.codes_t.size() < M * stride) sc.codes_t.resize(M * stride);
    if (sc.terms.size() < M * stride) sc.terms.resize(M * stride);
    detail::transpose_codes(lst.codes.data(), E, M, stride, sc.codes_t.data());
    detail::gather_code_terms(block, K, sc.codes_t.data(), stride, M, sc.terms.data());
    detail::score_codes_split(inner, coarse, pairs, sc.terms.data(), K, sc.codes_t.data(), stride, E, M, out);
}

}  // namespace tarn
