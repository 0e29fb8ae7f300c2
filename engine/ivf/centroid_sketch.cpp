// CentroidSketch: building the bf16 copy and its bounds, and one query's keys.
#include "ivf/centroid_sketch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/bf16_dot.h"
#include "kernels/distance.h"

namespace tarn::detail {
namespace {

// Relative allowance on the double sums below: each is a sum of at most dim
// exact squares (a float difference and a float square are exact in
// double), so it is within dim * 2^-53 of the true sum, and the square root
// adds 2^-53; 2^-30 covers every dim up to 2^22 many times over.
constexpr double kSumAllowance = 1.0 + 0x1p-30;

constexpr std::size_t kAlignElements = 32;  // 64 bytes of bf16

}  // namespace

const std::uint16_t* CentroidSketch::rows() const {
    const auto at = reinterpret_cast<std::uintptr_t>(rows_.data());
    return rows_.data() + ((64 - at % 64) % 64) / sizeof(std::uint16_t);
}

std::uint16_t* CentroidSketch::rows() {
    return const_cast<std::uint16_t*>(static_cast<const CentroidSketch&>(*this).rows());
}

CentroidSketch::CentroidSketch(const float* centroids, std::size_t nlist, std::size_t dim)
    : nlist_(nlist), dim_(dim), padded_(bf16_padded(dim)), rows_(nlist * bf16_padded(dim) + kAlignElements, 0), norms_(nlist) {
    double max_norm = 0.0, distance = 0.0;
    for (std::size_t l = 0; l < nlist; ++l) {
        const float* c = centroids + l * dim;
        std::uint16_t* b = rows() + l * padded_;
        double cc = 0.0, bb = 0.0, dd = 0.0;
        for (std::size_t d = 0; d < dim; ++d) {
            b[d] = to_bf16(c[d]);
            const double x = c[d], y = from_bf16(b[d]);
            cc += x * x;
            bb += y * y;
            dd += (x - y) * (x - y);
        }
        norms_[l] = squared_norm(c, dim);
        // NaN compares false: a NaN anywhere makes the bound +inf.
        const double r = std::sqrt(std::max(cc, bb)) * kSumAllowance;
        const double e = std::sqrt(dd) * kSumAllowance;
        if (!(r <= max_norm)) max_norm = r == r ? r : HUGE_VAL;
        if (!(e <= distance)) distance = e == e ? e : HUGE_VAL;
    }
    max_norm_ = max_norm;
    distance_ = distance;
}

void CentroidSketch::keys(bool l2, const float* q, float* keys) const {
    // The split query, per thread, grown to the largest shape seen.
    thread_local std::vector<float> split;
    if (split.size() < padded_) split.resize(padded_);
    float* even = split.data();
    float* odd = split.data() + padded_ / 2;
    bf16_split_query(q, dim_, even, odd);
    bf16_dot_rows(even, odd, rows(), nlist_, padded_, keys);
    keys_from_products(l2, keys, norms_.data(), nlist_);
}

}  // namespace tarn::detail
