// Scalar-quantized codes of an inverted list: encoding, decoding and
// scoring against one or many queries (the mappings are described in
// quant/scalar_quantizer.h, which owns the ranges).
//
// Answers depend on these values bit for bit, so every score is fixed as
// pair_distance(metric, q, decode(code)) (kernels/distance.h): the code is
// decoded to dim floats, then the exact distance kernel runs over them. The
// kernels decode a block of a list's codes into a per-thread buffer once and
// score the whole block for every query given, so single and many-query
// scoring agree bit for bit (pair_distance_x4 equals pair_distance).
//
// Codes are read through byte pointers and unaligned loads only: a code may
// start at any address. Preconditions (unchecked): sq8 layouts carry dim
// floats of lo and of step; outputs do not overlap inputs; n may be zero.
// The engine is built for AVX2, FMA and F16C.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/metric.h"

namespace tarn::detail {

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
void sq_encode(const SqLayout& layout, const float* rows, std::size_t n, std::uint8_t* out);
// n codes to n rows of dim floats.
void sq_decode(const SqLayout& layout, const std::uint8_t* codes, std::size_t n, float* out);

// out[e] = pair_distance(metric, q, decode(code_e)) for e < n.
void score_sq(Metric metric, const SqLayout& layout, const float* q, const std::uint8_t* codes, std::size_t n,
              float* out);

// For each of m queries, out[j][e] = pair_distance(metric, queries[j],
// decode(code_e)) for e < n, bit for bit score_sq's: each block of codes is
// decoded once for all m queries, scored four queries per kernel call.
void score_sq_multi(Metric metric, const SqLayout& layout, const float* const* queries, std::size_t m,
                    const std::uint8_t* codes, std::size_t n, float* const* out);

}  // namespace tarn::detail
