// The kernels one variant defines (kernels/isa/*.cpp), declared in its
// namespace for its dispatch table (kernels/isa/table.cpp). Signatures and
// contracts are those of the KernelTable entries of the same names
// (kernels/isa.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/isa.h"
#include "kernels/isa/lanes.h"

// The definitions in distance.cpp, centroid_keys.cpp and the other kernel sources must keep
// exactly these signatures, which also match the KernelTable pointer types. Changing one means
// changing the declaration, every definition and the table entry together.
TARN_ISA_BEGIN

float l2_distance(const float* a, const float* b, std::size_t n);
float dot(const float* a, const float* b, std::size_t n);
// Each out[j] is what the single kernel gives for a[j] and b, bit for bit.
void l2_distance_x4(const float* const a[4], const float* b, std::size_t n, float out[4]);
void dot_x4(const float* const a[4], const float* b, std::size_t n, float out[4]);
float cosine_distance(const float* a, const float* b, std::size_t n);
float squared_norm(const float* x, std::size_t n);
// Named dim in its definition. It returns the square root of the sum of squares, accumulated in
// double.
double norm_in_double(const float* x, std::size_t n);
// Works in place: keys holds the products on entry and leaves as -2 * product + norm when l2 is
// set, or as the negated product otherwise.
void keys_from_products(bool l2, float* keys, const float* norms, std::size_t n);
// Reads centroid 0 unconditionally, so k must be at least 1. On ties, the lowest centroid number
// wins in every variant.
std::uint32_t nearest_from_products(const float* g, const float* norms, std::size_t k);

void score_codes_multi1(const float* const* const* rows, const std::uint8_t* codes_t, std::size_t stride,
                        std::size_t n, std::size_t M, float* const* out);
void score_codes_multi2(const float* const* const* rows, const std::uint8_t* codes_t, std::size_t stride,
                        std::size_t n, std::size_t M, float* const* out);
void score_codes_x8(const float* tables, std::size_t K, const std::uint8_t* codes, std::size_t n, std::size_t M,
                    float* const* out, std::size_t lanes);
void gather_code_terms(const float* table, std::size_t K, const std::uint8_t* codes_t, std::size_t stride,
                       std::size_t M, float* out);
void score_codes_split(const float* const* inner, const float* coarse, std::size_t pairs, const float* terms,
                       std::size_t K, const std::uint8_t* codes_t, std::size_t stride, std::size_t n, std::size_t M,
                       float* const* out);
void precomputed_tables_x8(const float* const* inner, const float* block, const float* coarse, std::size_t M,
                           std::size_t K, float* out);
void interleave_tables_x8(const float* const* tables, std::size_t M, std::size_t K, float* out);

void pq_tables(int kind, const float* by_dim, std::size_t M, std::size_t K, std::size_t S, const float* const* v,
               float* const* out, std::size_t count);
void pq_adc_tables_x8(const float* centroids, const float* x_t, std::size_t M, std::size_t K, std::size_t S,
                      float* out);
std::uint8_t pq_encode_slice(const float* v, const float* by_dim, std::size_t K, std::size_t S);

// SqLayout is only declared in kernels/isa.h, and a reference parameter needs no definition here.
void sq_encode(const SqLayout& layout, const float* rows, std::size_t n, std::uint8_t* out);
void sq_decode(const SqLayout& layout, const std::uint8_t* codes, std::size_t n, float* out);
void score_sq_multi(Metric metric, const SqLayout& layout, const float* const* queries, std::size_t m,
                    const std::uint8_t* codes, std::size_t n, float* const* out);

// rows holds n rows of padded bf16 values each. even and odd hold the query's even- and
// odd-numbered elements, padded / 2 of each, read in steps of kBf16Block.
void bf16_dot_rows(const float* even, const float* odd, const std::uint16_t* rows, std::size_t n,
                   std::size_t padded, float* out);

TARN_ISA_END
