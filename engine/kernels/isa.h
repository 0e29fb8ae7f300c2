// The kernels' instruction sets and the one dispatch table that picks among
// them at run time.
//
// The engine is compiled for its target's baseline (x86-64 or AArch64).
// Only the sources under kernels/isa/ are compiled more than once, once per
// instruction set the target offers, each time into its own namespace
// (detail::avx2, detail::neon, detail::portable), and each compilation
// contributes one KernelTable of function pointers. Nothing outside
// kernels/isa/ is compiled with wider instructions, so no instruction the CPU
// lacks can run before the table is chosen, and none after it either.
//
// Variants:
//   avx2      x86-64 with AVX2, FMA and F16C: the engine's reference path.
//   neon      AArch64 (Advanced SIMD is part of the architecture): the
//             distance kernels in NEON, the rest as portable.
//   portable  any target: plain C++ with the AVX2 kernels' lane structure
//             (eight partial sums reduced in the same order), which the
//             compiler maps onto SSE2 or NEON registers where it can.
// A multiply-add is fused where the target fuses it in hardware (AVX2+FMA,
// AArch64) and rounded twice on plain x86-64, where a fused one would be a
// library call. So on AArch64 every variant gives the avx2 variant's floats;
// on x86-64 without AVX2 the sums may differ from them in the last bits,
// which can reorder ties within rounding and nothing else. Code scoring,
// comparisons, conversions and encodings without products give the same
// bits everywhere.
//
// Selection happens once per process, on first use (or explicitly, before
// anything else, through select_kernels): the best variant the CPU
// supports, less any feature named in VORN_TEST_MASK_CPU_FEATURES (a test
// seam: "avx2", "fma", "f16c", comma-separated, treated as absent). Within a
// process every path uses the same table, so batch and single queries agree
// bit for bit on any variant.
//
// Thread-safety: kernels() and select_kernels() may run concurrently from
// any threads; they all see the same table. The tables are immutable.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kernels/metric.h"

namespace tarn {

enum class Isa : std::uint8_t { portable, avx2, neon };

// "portable", "avx2" or "neon".
const char* isa_name(Isa isa);

namespace detail {

struct SqLayout;

// One variant's kernels. Each entry's contract is stated where the engine
// calls it: kernels/distance.h, pq_scan.h, pq_tables.h, sq_scan.h,
// bf16_dot.h.
struct KernelTable {
    Isa isa;
    // Whether the kernels' multiply-adds are fused (one rounding) or a
    // product rounded and then added.
    bool fused;
    // distance.h
    float (*l2_distance)(const float* a, const float* b, std::size_t n);
    float (*dot)(const float* a, const float* b, std::size_t n);
    void (*l2_distance_x4)(const float* const a[4], const float* b, std::size_t n, float out[4]);
    void (*dot_x4)(const float* const a[4], const float* b, std::size_t n, float out[4]);
    float (*cosine_distance)(const float* a, const float* b, std::size_t n);
    float (*squared_norm)(const float* x, std::size_t n);
    double (*norm_in_double)(const float* x, std::size_t n);
    void (*keys_from_products)(bool l2, float* keys, const float* norms, std::size_t n);
    std::uint32_t (*nearest_from_products)(const float* g, const float* norms, std::size_t k);
    // pq_scan.h
    void (*score_codes_multi1)(const float* const* const* rows, const std::uint8_t* codes_t, std::size_t stride,
                               std::size_t n, std::size_t M, float* const* out);
    void (*score_codes_multi2)(const float* const* const* rows, const std::uint8_t* codes_t, std::size_t stride,
                               std::size_t n, std::size_t M, float* const* out);
    void (*score_codes_x8)(const float* tables, std::size_t K, const std::uint8_t* codes, std::size_t n,
                           std::size_t M, float* const* out, std::size_t lanes);
    void (*gather_code_terms)(const float* table, std::size_t K, const std::uint8_t* codes_t, std::size_t stride,
                              std::size_t M, float* out);
    void (*score_codes_split)(const float* const* inner, const float* coarse, std::size_t pairs, const float* terms,
                              std::size_t K, const std::uint8_t* codes_t, std::size_t stride, std::size_t n,
                              std::size_t M, float* const* out);
    void (*precomputed_tables_x8)(const float* const* inner, const float* block, const float* coarse, std::size_t M,
                                  std::size_t K, float* out);
    void (*interleave_tables_x8)(const float* const* tables, std::size_t M, std::size_t K, float* out);
    // pq_tables.h
    void (*pq_tables)(int kind, const float* by_dim, std::size_t M, std::size_t K, std::size_t S,
                      const float* const* v, float* const* out, std::size_t count);
    void (*pq_adc_tables_x8)(const float* centroids, const float* x_t, std::size_t M, std::size_t K, std::size_t S,
                             float* out);
    std::uint8_t (*pq_encode_slice)(const float* v, const float* by_dim, std::size_t K, std::size_t S);
    // sq_scan.h
    void (*sq_encode)(const SqLayout& layout, const float* rows, std::size_t n, std::uint8_t* out);
    void (*sq_decode)(const SqLayout& layout, const std::uint8_t* codes, std::size_t n, float* out);
    void (*score_sq_multi)(Metric metric, const SqLayout& layout, const float* const* queries, std::size_t m,
                           const std::uint8_t* codes, std::size_t n, float* const* out);
    // bf16_dot.h
    void (*bf16_dot_rows)(const float* even, const float* odd, const std::uint16_t* rows, std::size_t n,
                          std::size_t padded, float* out);
};

// The table of isa when this build carries it and the CPU (less masked
// features) can run it; nullptr otherwise. For tests and benchmarks that
// compare variants; the engine itself only calls kernels().
const KernelTable* kernel_table(Isa isa);

// Chooses the process's table (the best kernel_table, portable last) unless
// one is chosen already, and returns it.
const KernelTable& select_kernels();

extern std::atomic<const KernelTable*> g_kernels;

// The process's table, chosen on first use.
inline const KernelTable& kernels() {
    const KernelTable* t = g_kernels.load(std::memory_order_acquire);
    return t != nullptr ? *t : select_kernels();
}

// a * b + c rounded as the process's kernels round their multiply-adds: the
// reference for tests that pin a kernel's arithmetic.
inline float kernel_madd(float a, float b, float c) {
    return kernels().fused ? std::fma(a, b, c) : a * b + c;
}

}  // namespace detail

// The instruction set of the kernels this process runs.
inline Isa active_isa() { return detail::kernels().isa; }

}  // namespace tarn
