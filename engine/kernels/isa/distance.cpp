// Distance kernels of one instruction set (see kernels/distance.h for the
// contracts and kernels/isa.h for the variants). Every sum runs in eight
// lanes over the blocks of eight elements, then reduce8, then the tail one
// element at a time: the same order in every variant, so the variants differ
// only where a multiply-add is rounded twice (portable on plain x86-64).
#include <cstddef>
#include <cstdint>

#include "kernels/isa/kernels.h"
#include "kernels/unaligned.h"

// Everything up to TARN_ISA_END is built once per variant, and the #if chain below keeps exactly
// one of the three V definitions in each build.
TARN_ISA_BEGIN
namespace {

// Returns 1 - dot / (|a| |b|). Taking the two roots before multiplying keeps the denominator in
// range: aa = bb = 1e20 gives 1e10 * 1e10 = 1e20, while aa * bb = 1e40 would exceed the float
// maximum.
inline float cosine_finish(float dot, float aa, float bb) {
    const float denom = std::sqrt(aa) * std::sqrt(bb);
    // A zero or near-zero vector gives the distance 1 instead of a division by almost nothing; a
    // NaN denominator fails this test and reaches the division.
    if (denom < 1e-10f) return 1.0f;
    return 1.0f - dot / denom;
}

#if defined(TARN_ISA_AVX2)

using V = __m256;
inline V vzero() { return _mm256_setzero_ps(); }
inline V vload(const float* p) { return _mm256_loadu_ps(p); }
// AVX2 multiply-add: a * b + c with one rounding per lane.
inline V vmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
inline V vsub(V a, V b) { return _mm256_sub_ps(a, b); }
inline V vadd(V a, V b) { return _mm256_add_ps(a, b); }
inline float vsum(V v) { return reduce8(v); }

#elif defined(TARN_ISA_NEON)

// Eight lanes as two registers: lanes 0-3 and 4-7.
struct V {
    float32x4_t lo, hi;
};
inline V vzero() { return {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)}; }
inline V vload(const float* p) { return {vld1q_f32(p), vld1q_f32(p + 4)}; }
// vfmaq_f32 takes the accumulator first; each half computes c + a * b with one rounding.
inline V vmadd(V a, V b, V c) { return {vfmaq_f32(c.lo, a.lo, b.lo), vfmaq_f32(c.hi, a.hi, b.hi)}; }
inline V vsub(V a, V b) { return {vsubq_f32(a.lo, b.lo), vsubq_f32(a.hi, b.hi)}; }
inline V vadd(V a, V b) { return {vaddq_f32(a.lo, b.lo), vaddq_f32(a.hi, b.hi)}; }
inline float vsum(V v) {
    // (L0+L4, L1+L5, L2+L6, L3+L7), then (M0+M1) + (M2+M3): reduce8's order.
    const float32x4_t m = vaddq_f32(v.lo, v.hi);
    return (vgetq_lane_f32(m, 0) + vgetq_lane_f32(m, 1)) + (vgetq_lane_f32(m, 2) + vgetq_lane_f32(m, 3));
}

#else

// Eight lanes as a plain array; the compiler keeps it in SSE2 or NEON
// registers where it can.
struct V {
    float l[8];
};
inline V vzero() { return V{}; }
inline V vload(const float* p) {
    V v;
    // p must have eight readable floats, because vload never stops early for a shorter row.
    for (std::size_t i = 0; i < 8; ++i) v.l[i] = load_unaligned(p + i);
    return v;
}
inline V vmadd(V a, V b, V c) {
    // Each lane rounds as madd rounds, so this is the only variant whose lanes may round twice.
    for (std::size_t i = 0; i < 8; ++i) c.l[i] = madd(a.l[i], b.l[i], c.l[i]);
    return c;
}
inline V vsub(V a, V b) {
    for (std::size_t i = 0; i < 8; ++i) a.l[i] = a.l[i] - b.l[i];
    return a;
}
inline V vadd(V a, V b) {
    for (std::size_t i = 0; i < 8; ++i) a.l[i] = a.l[i] + b.l[i];
    return a;
}
inline float vsum(const V& v) { return reduce8(v.l); }

#endif

// Four independent sums of term(a[j][i], b[i]) over i < n, each in the
// single kernels' order, so the four-way kernels equal them bit for bit.
template <class Lanes, class Tail>
inline void four_sums(const float* const a[4], const float* b, std::size_t n, float out[4], Lanes lanes, Tail tail) {
    const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
    std::size_t i = 0;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    // Below eight elements no vector block runs, and each sum starts at 0 and goes through the
    // tail alone, as in the single kernels.
    if (n >= 8) {
        V c0 = vzero(), c1 = vzero(), c2 = vzero(), c3 = vzero();
        for (; i + 8 <= n; i += 8) {
            const V vb = vload(b + i);
            c0 = lanes(vload(a0 + i), vb, c0);
            c1 = lanes(vload(a1 + i), vb, c1);
            c2 = lanes(vload(a2 + i), vb, c2);
            c3 = lanes(vload(a3 + i), vb, c3);
        }
        // Each row's lanes are reduced before its tail is added, which is the single kernels'
        // order.
        s0 = vsum(c0);
        s1 = vsum(c1);
        s2 = vsum(c2);
        s3 = vsum(c3);
    }
    for (; i < n; ++i) {
        const float bi = load_unaligned(b + i);
        s0 = tail(load_unaligned(a0 + i), bi, s0);
        s1 = tail(load_unaligned(a1 + i), bi, s1);
        s2 = tail(load_unaligned(a2 + i), bi, s2);
        s3 = tail(load_unaligned(a3 + i), bi, s3);
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
}

// The difference comes first, then one multiply-add per lane, so l2_distance and l2_distance_x4
// build the same lane sums.
const auto l2_lanes = [](V x, V y, V acc) {
    const V d = vsub(x, y);
    return vmadd(d, d, acc);
};
// Tail elements add d * d to the already reduced sum, one at a time, after every lane block.
const auto l2_tail = [](float x, float y, float acc) {
    const float d = x - y;
    return acc + d * d;
};
const auto dot_lanes = [](V x, V y, V acc) { return vmadd(x, y, acc); };
const auto dot_tail = [](float x, float y, float acc) { return acc + x * y; };

}  // namespace

// Squared L2 distance, with no root taken. For a = {1, 2} and b = {4, 6}, n < 8, so only the tail
// runs: 0 + 9 = 9, then 9 + 16 = 25.
float l2_distance(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float s = 0.0f;
    if (n >= 8) {
        V acc = vzero();
        for (; i + 8 <= n; i += 8) acc = l2_lanes(vload(a + i), vload(b + i), acc);
        s = vsum(acc);
    }
    for (; i < n; ++i) s = l2_tail(load_unaligned(a + i), load_unaligned(b + i), s);
    return s;
}

float dot(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float s = 0.0f;
    if (n >= 8) {
        V acc = vzero();
        for (; i + 8 <= n; i += 8) acc = dot_lanes(vload(a + i), vload(b + i), acc);
        s = vsum(acc);
    }
    for (; i < n; ++i) s = dot_tail(load_unaligned(a + i), load_unaligned(b + i), s);
    return s;
}

// Each out[j] equals l2_distance(a[j], b, n) bit for bit, because four_sums uses the same lane
// step, tail step and reduction point.
void l2_distance_x4(const float* const a[4], const float* b, std::size_t n, float out[4]) {
    four_sums(a, b, n, out, l2_lanes, l2_tail);
}

void dot_x4(const float* const a[4], const float* b, std::size_t n, float out[4]) {
    four_sums(a, b, n, out, dot_lanes, dot_tail);
}

// The three sums (x·y, x·x, y·y) share each pair of loads, and cosine_finish combines them.
float cosine_distance(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float d = 0.0f, aa = 0.0f, bb = 0.0f;
    if (n >= 8) {
        V vd = vzero(), va = vzero(), vb = vzero();
        for (; i + 8 <= n; i += 8) {
            const V x = vload(a + i);
            const V y = vload(b + i);
            vd = vmadd(x, y, vd);
            va = vmadd(x, x, va);
            vb = vmadd(y, y, vb);
        }
        d = vsum(vd);
        aa = vsum(va);
        bb = vsum(vb);
    }
    for (; i < n; ++i) {
        const float x = load_unaligned(a + i), y = load_unaligned(b + i);
        d += x * y;
        aa += x * x;
        bb += y * y;
    }
    return cosine_finish(d, aa, bb);
}

// The order differs from dot(x, x): four chains run over 32-element blocks, leftover blocks of
// eight go into a0 only, and the chains are added as (a0 + a1) + (a2 + a3) before vsum, so the two
// need not match bit for bit. With n = 50 there is one 32-block, then blocks at 32 and 40 into a0,
// then tail elements 48 and 49.
float squared_norm(const float* x, std::size_t n) {
    std::size_t i = 0;
    float s = 0.0f;
    if (n >= 8) {
        // Four chains: one chain waits on the multiply-add latency at every step.
        V a0 = vzero(), a1 = vzero(), a2 = vzero(), a3 = vzero();
        for (; i + 32 <= n; i += 32) {
            const V v0 = vload(x + i), v1 = vload(x + i + 8), v2 = vload(x + i + 16), v3 = vload(x + i + 24);
            a0 = vmadd(v0, v0, a0);
            a1 = vmadd(v1, v1, a1);
            a2 = vmadd(v2, v2, a2);
            a3 = vmadd(v3, v3, a3);
        }
        for (; i + 8 <= n; i += 8) {
            const V v = vload(x + i);
            a0 = vmadd(v, v, a0);
        }
        s = vsum(vadd(vadd(a0, a1), vadd(a2, a3)));
    }
    for (; i < n; ++i) {
        const float v = load_unaligned(x + i);
        s = s + v * v;
    }
    return s;
}

// Square root of the sum of squares, with each float widened to double first. Four lanes run over
// blocks of four, then a pairwise reduction, then the tail in double. With dim = 6, one block
// covers elements 0-3 and the tail adds elements 4 and 5.
double norm_in_double(const float* x, std::size_t dim) {
    std::size_t d = 0;
    double lanes[4] = {0.0, 0.0, 0.0, 0.0};
#if defined(TARN_ISA_AVX2)
    __m256d acc = _mm256_setzero_pd();
    for (; d + 4 <= dim; d += 4) {
        const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(x + d));
        acc = _mm256_fmadd_pd(v, v, acc);
    }
    // The accumulator is stored to the array so that both branches share the reduction below.
    _mm256_storeu_pd(lanes, acc);
#else
    for (; d + 4 <= dim; d += 4)
        for (std::size_t i = 0; i < 4; ++i) {
            const double v = load_unaligned(x + d + i);
            lanes[i] = madd(v, v, lanes[i]);
        }
#endif
    double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; d < dim; ++d) {
        const double v = load_unaligned(x + d);
        s += v * v;
    }
    return std::sqrt(s);
}

TARN_ISA_END
