// Scalar-quantized code kernels in one instruction set (contracts in
// kernels/sq_scan.h): encoding, decoding and scoring. The avx2 variant
// converts halves with F16C; the others by bit manipulation to the same
// halves. Scores go through the variant's own dot, so they are
// sq_pair_distance's floats in every variant.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/distance.h"
#include "kernels/isa/kernels.h"
#include "kernels/sq_scan.h"
#include "kernels/unaligned.h"

TARN_ISA_BEGIN
namespace {

// Decoded floats per block: 16 KiB, so a block stays in the first-level
// cache while every query scores it.
constexpr std::size_t kBlockFloats = 4096;
// Entries per block: a multiple of four (score_vectors' step), at least four.
std::size_t block_entries(std::size_t dim) { return std::max<std::size_t>(4, kBlockFloats / dim / 4 * 4); }

// Per-thread buffer of one decoded block, grown once per shape.
float* block_buffer(std::size_t floats) {
    thread_local std::vector<float> buffer;
    if (buffer.size() < floats) buffer.resize(floats);
    return buffer.data();
}

#if defined(TARN_ISA_AVX2)

// Eight sq8 codes of one row to floats: fma(code, step, lo).
inline __m256 sq8_decode8(const std::uint8_t* c, const float* lo, const float* step) {
    const __m256 codes = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c))));
    return _mm256_fmadd_ps(codes, _mm256_loadu_ps(step), _mm256_loadu_ps(lo));
}

// Eight floats to sq8 codes (low 8 bytes of the result): round-half-even of
// (x - lo) / step clamped to [0, 255]; NaN quotients and zero steps give 0.
inline std::uint64_t sq8_encode8(const float* x, const float* lo, const float* step) {
    const __m256 s = _mm256_loadu_ps(step);
    __m256 t = _mm256_div_ps(_mm256_sub_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(lo)), s);
    t = _mm256_max_ps(t, _mm256_setzero_ps());  // NaN -> 0 (the second operand)
    t = _mm256_min_ps(t, _mm256_set1_ps(255.0f));
    t = _mm256_and_ps(t, _mm256_cmp_ps(s, _mm256_setzero_ps(), _CMP_GT_OQ));
    const __m256i i32 = _mm256_cvtps_epi32(t);  // nearest, ties to even
    const __m128i i16 = _mm_packus_epi32(_mm256_castsi256_si128(i32), _mm256_extracti128_si256(i32, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(i16, i16)));
}

// Eight floats to halves: clamped to the finite half range (NaN kept), then
// rounded to nearest even.
inline __m128i fp16_encode8(const float* x) {
    __m256 v = _mm256_max_ps(_mm256_set1_ps(-65504.0f), _mm256_loadu_ps(x));  // NaN kept (second operand)
    v = _mm256_min_ps(_mm256_set1_ps(65504.0f), v);
    return _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

inline __m256 fp16_decode8(const std::uint8_t* c) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
}

// One row. The last dim % 8 coordinates go through zero-padded buffers, so
// they take exactly the vector path's arithmetic.
void encode_row(const SqLayout& l, const float* x, std::uint8_t* out) {
    const std::size_t dim = l.dim;
    std::size_t d = 0;
    if (l.fp16()) {
        for (; d + 8 <= dim; d += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * d), fp16_encode8(x + d));
        if (d < dim) {
            float xs[8] = {};
            std::uint8_t cs[16];
            std::memcpy(xs, x + d, (dim - d) * sizeof(float));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cs), fp16_encode8(xs));
            std::memcpy(out + 2 * d, cs, 2 * (dim - d));
        }
        return;
    }
    for (; d + 8 <= dim; d += 8) {
        const std::uint64_t c = sq8_encode8(x + d, l.lo + d, l.step + d);
        std::memcpy(out + d, &c, 8);
    }
    if (d < dim) {
        float xs[8] = {}, los[8] = {}, steps[8] = {};
        const std::size_t r = dim - d;
        std::memcpy(xs, x + d, r * sizeof(float));
        std::memcpy(los, l.lo + d, r * sizeof(float));
        std::memcpy(steps, l.step + d, r * sizeof(float));
        const std::uint64_t c = sq8_encode8(xs, los, steps);
        std::memcpy(out + d, &c, r);
    }
}

void decode_row(const SqLayout& l, const std::uint8_t* code, float* out) {
    const std::size_t dim = l.dim;
    std::size_t d = 0;
    if (l.fp16()) {
        for (; d + 8 <= dim; d += 8) _mm256_storeu_ps(out + d, fp16_decode8(code + 2 * d));
        if (d < dim) {
            std::uint8_t cs[16] = {};
            float xs[8];
            std::memcpy(cs, code + 2 * d, 2 * (dim - d));
            _mm256_storeu_ps(xs, fp16_decode8(cs));
            std::memcpy(out + d, xs, (dim - d) * sizeof(float));
        }
        return;
    }
    for (; d + 8 <= dim; d += 8) _mm256_storeu_ps(out + d, sq8_decode8(code + d, l.lo + d, l.step + d));
    if (d < dim) {
        const std::size_t r = dim - d;
        std::uint8_t cs[8] = {};
        float los[8] = {}, steps[8] = {}, xs[8];
        std::memcpy(cs, code + d, r);
        std::memcpy(los, l.lo + d, r * sizeof(float));
        std::memcpy(steps, l.step + d, r * sizeof(float));
        _mm256_storeu_ps(xs, sq8_decode8(cs, los, steps));
        std::memcpy(out + d, xs, r * sizeof(float));
    }
}

// The eight-lane sums of four dot products (one accumulator each), each
// reduced exactly as reduce8 reduces it: (L0+L4, ..., L3+L7), then
// (M0+M1) + (M2+M3). Sums land in out[0 .. 4).
inline void reduce8_x4(__m256 a, __m256 b, __m256 c, __m256 d, float* out) {
    const __m256 ac = _mm256_add_ps(_mm256_permute2f128_ps(a, c, 0x20), _mm256_permute2f128_ps(a, c, 0x31));
    const __m256 bd = _mm256_add_ps(_mm256_permute2f128_ps(b, d, 0x20), _mm256_permute2f128_ps(b, d, 0x31));
    const __m256 h = _mm256_hadd_ps(ac, bd);  // [a01, a23, b01, b23 | c01, c23, d01, d23]
    const __m256 s = _mm256_hadd_ps(h, h);    // [a, b, a, b | c, d, c, d]
    _mm_storeu_ps(out, _mm_shuffle_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1), 0x44));
}

// sums[t * NE + u] = dot(q[t], x + u * dim, dim) for t < NQ, u < NE,
// bit for bit: one accumulator per pair over the blocks of eight, the same
// lane reduction, then the tail one product at a time. Each loaded row
// block serves NQ queries and each loaded query block NE rows.
template <std::size_t NQ, std::size_t NE>
inline void dot_tile(const float* const* q, const float* x, std::size_t dim, float* sums) {
    constexpr std::size_t N = NQ * NE;
    __m256 acc[N];
#pragma GCC unroll 16
    for (std::size_t p = 0; p < N; ++p) acc[p] = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= dim; i += 8) {
        __m256 xv[NE];
#pragma GCC unroll 8
        for (std::size_t u = 0; u < NE; ++u) xv[u] = _mm256_loadu_ps(x + u * dim + i);
#pragma GCC unroll 8
        for (std::size_t t = 0; t < NQ; ++t) {
            const __m256 qv = _mm256_loadu_ps(q[t] + i);
#pragma GCC unroll 8
            for (std::size_t u = 0; u < NE; ++u) acc[t * NE + u] = _mm256_fmadd_ps(qv, xv[u], acc[t * NE + u]);
        }
    }
    // A zero accumulator reduces to +0, the sum dot starts from when
    // dim < 8.
    std::size_t p = 0;
#pragma GCC unroll 4
    for (; p + 4 <= N; p += 4) reduce8_x4(acc[p], acc[p + 1], acc[p + 2], acc[p + 3], sums + p);
#pragma GCC unroll 4
    for (; p < N; ++p) sums[p] = reduce8(acc[p]);
    for (; i < dim; ++i)
        for (std::size_t t = 0; t < NQ; ++t)
            for (std::size_t u = 0; u < NE; ++u) sums[t * NE + u] = sums[t * NE + u] + q[t][i] * x[u * dim + i];
}

// sums[u] = dot(x_u, x_u, dim) for the NE rows from x, bit for bit:
// NE independent chains, where one row's chain would wait on the fused
// multiply-add latency at every step.
template <std::size_t NE>
inline void self_dot_tile(const float* x, std::size_t dim, float* sums) {
    __m256 acc[NE];
#pragma GCC unroll 8
    for (std::size_t u = 0; u < NE; ++u) acc[u] = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= dim; i += 8) {
#pragma GCC unroll 8
        for (std::size_t u = 0; u < NE; ++u) {
            const __m256 v = _mm256_loadu_ps(x + u * dim + i);
            acc[u] = _mm256_fmadd_ps(v, v, acc[u]);
        }
    }
    std::size_t p = 0;
#pragma GCC unroll 4
    for (; p + 4 <= NE; p += 4) reduce8_x4(acc[p], acc[p + 1], acc[p + 2], acc[p + 3], sums + p);
#pragma GCC unroll 4
    for (; p < NE; ++p) sums[p] = reduce8(acc[p]);
    for (; i < dim; ++i)
        for (std::size_t u = 0; u < NE; ++u) sums[u] = sums[u] + x[u * dim + i] * x[u * dim + i];
}

#else

// Halves by bit manipulation, as F16C converts them: round to nearest even,
// NaN kept quiet with the payload's top bits. The callers clamp to the
// finite half range first, so no finite input overflows.
inline std::uint16_t float_to_half(float f) {
    const auto x = std::bit_cast<std::uint32_t>(f);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t ax = x & 0x7FFFFFFFu;
    if (ax > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u | ((ax >> 13) & 0x3FFu));
    if (ax >= 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7C00u);
    const auto round = [](std::uint32_t v, unsigned shift) {
        const std::uint32_t h = v >> shift, rem = v & ((1u << shift) - 1), half = 1u << (shift - 1);
        return h + ((rem > half || (rem == half && (h & 1u))) ? 1u : 0u);
    };
    if (ax >= 0x38800000u)  // a normal half (a carry may round up to the next binade)
        return static_cast<std::uint16_t>(sign | round(ax - (112u << 23), 13));
    if (ax < 0x00800000u) return sign;  // float subnormals are far below half's least step
    // A half subnormal: |f| / 2^-24, rounded.
    const unsigned shift = 126u - (ax >> 23);
    if (shift > 24) return sign;
    return static_cast<std::uint16_t>(sign | round((ax & 0x7FFFFFu) | 0x800000u, shift));
}

inline float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t e = (h >> 10) & 0x1Fu, m = h & 0x3FFu;
    if (e == 0) {
        const float mag = std::ldexp(static_cast<float>(m), -24);  // exact
        return std::bit_cast<float>(std::bit_cast<std::uint32_t>(mag) | sign);
    }
    if (e == 31) return std::bit_cast<float>(sign | 0x7F800000u | (m != 0 ? 0x400000u : 0u) | (m << 13));
    return std::bit_cast<float>(sign | ((e + 112u) << 23) | (m << 13));
}

void encode_row(const SqLayout& l, const float* x, std::uint8_t* out) {
    const std::size_t dim = l.dim;
    if (l.fp16()) {
        for (std::size_t d = 0; d < dim; ++d) {
            float v = load_unaligned(x + d);
            v = -65504.0f > v ? -65504.0f : v;  // NaN kept
            v = 65504.0f < v ? 65504.0f : v;
            const std::uint16_t h = float_to_half(v);
            out[2 * d] = static_cast<std::uint8_t>(h & 0xFFu);
            out[2 * d + 1] = static_cast<std::uint8_t>(h >> 8);
        }
        return;
    }
    for (std::size_t d = 0; d < dim; ++d) {
        const float s = l.step[d];
        float t = (load_unaligned(x + d) - l.lo[d]) / s;
        t = t > 0.0f ? t : 0.0f;  // NaN -> 0
        t = t < 255.0f ? t : 255.0f;
        if (!(s > 0.0f)) t = 0.0f;
        out[d] = static_cast<std::uint8_t>(std::nearbyint(t));  // nearest, ties to even
    }
}

void decode_row(const SqLayout& l, const std::uint8_t* code, float* out) {
    const std::size_t dim = l.dim;
    if (l.fp16()) {
        for (std::size_t d = 0; d < dim; ++d)
            out[d] = half_to_float(static_cast<std::uint16_t>(code[2 * d] | (code[2 * d + 1] << 8)));
        return;
    }
    for (std::size_t d = 0; d < dim; ++d) out[d] = madd(static_cast<float>(code[d]), l.step[d], l.lo[d]);
}

// sums[t * NE + u] = dot(q[t], row u) for t < NQ, u < NE: the variant's
// own dot, pair by pair.
template <std::size_t NQ, std::size_t NE>
inline void dot_tile(const float* const* q, const float* x, std::size_t dim, float* sums) {
    for (std::size_t t = 0; t < NQ; ++t)
        for (std::size_t u = 0; u < NE; ++u) sums[t * NE + u] = dot(q[t], x + u * dim, dim);
}

template <std::size_t NE>
inline void self_dot_tile(const float* x, std::size_t dim, float* sums) {
    for (std::size_t u = 0; u < NE; ++u) sums[u] = dot(x + u * dim, x + u * dim, dim);
}

#endif

// xx[e] = dot(row e, row e) for the b rows of a block.
void block_norms(const float* block, std::size_t b, std::size_t dim, float* xx) {
    std::size_t e = 0;
    for (; e + 8 <= b; e += 8) self_dot_tile<8>(block + e * dim, dim, xx + e);
    for (; e < b; ++e) self_dot_tile<1>(block + e * dim, dim, xx + e);
}

// What a scan needs besides the decoded block: the metric, the queries'
// squared norms and the rows' (L2 only).
struct BlockScoring {
    Metric metric;
    std::size_t dim;
    const float* block;  // b decoded rows
    const float* xx;     // b squared norms (L2)
    std::size_t b;
};

// NQ queries against every row of the block, NE rows at a time (the last
// b % NE one at a time): out[t][e0 + e] for the block's row e.
template <std::size_t NQ, std::size_t NE>
void score_block(const BlockScoring& s, const float* const* q, const float* qq, float* const* out, std::size_t e0) {
    float sums[NQ * NE];
    const auto finish = [&](std::size_t e, std::size_t ne) {
        for (std::size_t t = 0; t < NQ; ++t)
            for (std::size_t u = 0; u < ne; ++u) {
                const float dot = sums[t * ne + u];
                out[t][e0 + e + u] = s.metric == Metric::L2 ? l2_from_dots(s.xx[e + u], qq[t], dot) : from_dot(s.metric, dot);
            }
    };
    std::size_t e = 0;
    for (; e + NE <= s.b; e += NE) {
        dot_tile<NQ, NE>(q, s.block + e * s.dim, s.dim, sums);
        finish(e, NE);
    }
    for (; e < s.b; ++e) {
        dot_tile<NQ, 1>(q, s.block + e * s.dim, s.dim, sums);
        finish(e, 1);
    }
}

// Asks for the code bytes of the next block while this one is scored.
inline void prefetch_codes(const std::uint8_t* codes, std::size_t bytes) {
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(codes + b, 0, 3);
}

}  // namespace

void sq_encode(const SqLayout& layout, const float* rows, std::size_t n, std::uint8_t* out) {
    const std::size_t cs = layout.code_size();
    for (std::size_t i = 0; i < n; ++i) encode_row(layout, rows + i * layout.dim, out + i * cs);
}

void sq_decode(const SqLayout& layout, const std::uint8_t* codes, std::size_t n, float* out) {
    const std::size_t cs = layout.code_size();
    for (std::size_t i = 0; i < n; ++i) decode_row(layout, codes + i * cs, out + i * layout.dim);
}

void score_sq_multi(Metric metric, const SqLayout& layout, const float* const* queries, std::size_t m,
                    const std::uint8_t* codes, std::size_t n, float* const* out) {
    const std::size_t dim = layout.dim;
    const std::size_t cs = layout.code_size();
    const std::size_t per_block = block_entries(dim);
    float* block = block_buffer(per_block * dim);
    thread_local std::vector<float> xx, qq;
    const bool l2 = metric == Metric::L2;
    if (xx.size() < per_block) xx.resize(per_block);
    if (qq.size() < m) qq.resize(m);
    if (l2) {
        for (std::size_t j = 0; j < m; ++j) qq[j] = dot(queries[j], queries[j], dim);
    }
    const BlockScoring s{metric, dim, block, xx.data(), 0};
    for (std::size_t e0 = 0; e0 < n; e0 += per_block) {
        BlockScoring sb = s;
        sb.b = std::min(per_block, n - e0);
        if (e0 + sb.b < n) prefetch_codes(codes + (e0 + sb.b) * cs, std::min(per_block, n - e0 - sb.b) * cs);
        TARN_ISA_NS::sq_decode(layout, codes + e0 * cs, sb.b, block);
        if (l2) block_norms(block, sb.b, dim, xx.data());
        std::size_t j = 0;
        for (; j + 4 <= m; j += 4) score_block<4, 3>(sb, queries + j, qq.data() + j, out + j, e0);
        switch (m - j) {
            case 3: score_block<3, 4>(sb, queries + j, qq.data() + j, out + j, e0); break;
            case 2: score_block<2, 6>(sb, queries + j, qq.data() + j, out + j, e0); break;
            case 1: score_block<1, 8>(sb, queries + j, qq.data() + j, out + j, e0); break;
            default: break;
        }
    }
}

TARN_ISA_END
