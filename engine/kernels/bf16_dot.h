// Inner products of one float query with rows stored in bfloat16 (bf16: the
// upper 16 bits of a float32, the same sign and exponent range, 8 significant
// bits). A bf16 row is half the bytes of its float row; the kernel widens it
// by shifting each element into the upper half of a 32-bit lane. Runs
// through the dispatch table (kernels/isa.h).
//
// These sums serve approximate rankings whose callers bound the error
// themselves (the distance of a float row from its bf16 copy, and the float
// rounding of a dim-term dot product in any order): they never become an
// answer. Stateless functions: any number may run at once.
//
// Layout: a row of dim elements is stored bf16_padded(dim) elements long,
// zeros after dim, so the kernel reads whole blocks of 16 elements. The
// query is split once into its even and odd elements (bf16_split_query),
// padded the same way with zeros, so the padding adds only zero products.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "kernels/isa.h"

namespace tarn::detail {

// Elements per kernel step: one 32-byte load of bf16.
constexpr std::size_t kBf16Block = 16;

// dim rounded up to a whole number of kernel steps.
constexpr std::size_t bf16_padded(std::size_t dim) { return (dim + kBf16Block - 1) / kBf16Block * kBf16Block; }

// x rounded to the nearest bf16, ties to even; a NaN stays a NaN (quiet), an
// infinity stays itself, a finite float beyond bf16's largest rounds to an
// infinity.
std::uint16_t to_bf16(float x);

// The float a bf16 stands for, exactly.
inline float from_bf16(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

// even[i] = q[2i], odd[i] = q[2i + 1] for 2i (+ 1) < dim, zero up to
// bf16_padded(dim) / 2 floats each.
void bf16_split_query(const float* q, std::size_t dim, float* even, float* odd);

// out[r] = the sum over elements of q * row r, for r < n, rows stored
// `padded` (= bf16_padded(dim)) elements apart from rows[0]; the query as
// split by bf16_split_query. Four rows per pass with two sums each.
inline void bf16_dot_rows(const float* even, const float* odd, const std::uint16_t* rows, std::size_t n,
                          std::size_t padded, float* out) {
    kernels().bf16_dot_rows(even, odd, rows, n, padded, out);
}

}  // namespace tarn::detail
