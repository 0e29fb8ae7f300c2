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

// A table per pair costs M * K additions (inner + term, written and read
// back) and reading the query's and the list's whole tables; split scoring
// costs one more lookup and addition per code and subspace and no table, and
// a batch prepares each short list's gathered terms once for every query.
// Both scale with M, so the switch point is a list length in units of K.
// Measured at dim 128, M 16, K 256, two cores, 1,000-query batches (best of
// 9, thresholds 0, 64, 128, 256 and unbounded): on the docstrings set (nlist
// 768, lists of ~52 codes) every threshold from 64 up gave the same time,
// 1.3-1.9x faster than none at nprobe 8 and 32; on the 200k mixture (nlist
// 1,024, lists of ~195) 0, 128 and 256 tied while splitting every list was
// twice as slow (many pairs per long list share the eight-lane tables).
//   Precomputed: split while E <= K / 2 (128 codes at K 256);
//   plain ADC:   the same.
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

std::size_t IVFIndex::split_stride(std::size_t entries) { return (entries + 7) / 8 * 8; }

void IVFIndex::prepare_split(Scoring mode, const InvertedList& lst, std::size_t l, std::uint8_t* codes_t,
                             float* terms) const {
    const std::size_t M = pq_->num_subspaces();
    const std::size_t K = pq_->centroids_per_subspace();
    const std::size_t E = lst.ids.size();
    const std::size_t stride = split_stride(E);
    static thread_local std::vector<float> buffer;
    if (mode == Scoring::Adc && buffer.size() < M * K) buffer.resize(M * K);
    detail::transpose_codes(lst.codes.data(), E, M, stride, codes_t);
    detail::gather_code_terms(list_block(mode, l, buffer.data()), K, codes_t, stride, M, terms);
}

void IVFIndex::score_split(const InvertedList& lst, const std::uint8_t* codes_t, const float* terms,
                           const float* const* inner, const float* coarse, std::size_t pairs, float* const* out) const {
    const std::size_t E = lst.ids.size();
    detail::score_codes_split(inner, coarse, pairs, terms, pq_->centroids_per_subspace(), codes_t, split_stride(E), E,
                              pq_->num_subspaces(), out);
}

}  // namespace tarn
