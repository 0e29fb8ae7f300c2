// Scalar-quantized codes of an inverted list: encoding, decoding and
// scoring against one or many queries (the mappings are described in
// quant/scalar_quantizer.h, which owns the ranges).
//
// Answers depend on these values bit for bit, so every score is fixed as
// sq_pair_distance(metric, q, decode(code)) below, whichever path computes
// it. Scores go through dot products only:
//   IP, COSINE: from_dot(metric, dot(q, x)), pair_distance's own value;
//   L2:         l2_from_dots(dot(x, x), dot(q, q), dot(q, x))
//               = max(0, (|x|^2 + |q|^2) - 2 q.x), the last step one fused
//               multiply-add.
// So each (query, row) pair costs one multiply-add per coordinate, against
// a subtraction and a multiply-add for the direct difference form. The price
// is rounding: the three sums each carry about dim * 2^-24 of their own size,
// so a distance is off by up to about dim * 2^-23 * (|x|^2 + |q|^2) in
// absolute terms (cancellation when q is close to x). For sq8 that is far
// below the quantization error the code already carries (half a step per
// coordinate).
// A pair whose three sums cancel exactly (q equal to the decoded row) scores
// exactly 0, and rounding never makes a distance negative.
//
// The kernels decode a block of a list's codes into a per-thread buffer
// once, take its rows' squared norms there, and score the block for every
// query given, several queries against several rows per pass (each pair in
// its own accumulator, in dot's order), so single and many-query
// scoring agree bit for bit.
//
// Codes are read through byte pointers and unaligned loads only: a code may
// start at any address. Preconditions (unchecked): sq8 layouts carry dim
// floats of lo and of step; outputs do not overlap inputs; n may be zero.
// Encoding, decoding and multi-query scoring run through the dispatch table
// (kernels/isa.h); every variant writes the same code bytes (halves rounded
// to nearest even, sq8 steps to nearest even) and decodes sq8 with the same
// multiply-add as its dot products.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kernels/distance.h"
#include "kernels/isa.h"
#include "kernels/metric.h"

namespace tarn::detail {

// The L2 distance from the three dot products of a pair: x.x, q.q and q.x.
// Negative results (rounding) become 0; NaN stays NaN.
inline float l2_from_dots(float xx, float qq, float qx) {
    const float d = std::fma(-2.0f, qx, xx + qq);
    return d < 0.0f ? 0.0f : d;
}

// The score of one query against one decoded row: the reference every
// scoring path below equals bit for bit.
inline float sq_pair_distance(Metric metric, const float* q, const float* x, std::size_t dim) {
    if (metric != Metric::L2) return from_dot(metric, dot(q, x, dim));
    return l2_from_dots(dot(x, x, dim), dot(q, q, dim), dot(q, x, dim));
}

// How one code is laid out: sq8 (lo and step non-null, dim bytes) or fp16
// (lo == nullptr, 2 * dim bytes of little-endian IEEE halves).
struct SqLayout {
    std::size_t dim;
    const float* lo = nullptr;
    const float* step = nullptr;
    bool fp16() const { return lo == nullptr; }
    std::size_t code_size() const { return fp16() ? 2 * dim : dim; }
};

// n rows of dim floats to n codes.
inline void sq_encode(const SqLayout& layout, const float* rows, std::size_t n, std::uint8_t* out) {
    kernels().sq_encode(layout, rows, n, out);
}
// n codes to n rows of dim floats.
inline void sq_decode(const SqLayout& layout, const std::uint8_t* codes, std::size_t n, float* out) {
    kernels().sq_decode(layout, codes, n, out);
}

// out[e] = sq_pair_distance(metric, q, decode(code_e)) for e < n.
void score_sq(Metric metric, const SqLayout& layout, const float* q, const std::uint8_t* codes, std::size_t n,
              float* out);

// For each of m queries, out[j][e] = sq_pair_distance(metric, queries[j],
// decode(code_e)) for e < n, bit for bit score_sq's: each block of codes is
// decoded once for all m queries, scored four queries by three rows per
// pass (the last m % 4 queries together, 4, 6 or 8 rows per pass).
inline void score_sq_multi(Metric metric, const SqLayout& layout, const float* const* queries, std::size_t m,
                           const std::uint8_t* codes, std::size_t n, float* const* out) {
    kernels().score_sq_multi(metric, layout, queries, m, codes, n, out);
}

}  // namespace tarn::detail
