// Eight-at-a-time comparisons for the selection loops: bit j of a mask
// stands for element j of an eight-float block. They decide which elements
// a loop looks at one by one, never a value, so they are plain comparisons
// with no dispatch: SSE2 on x86-64 (part of every such processor), a loop
// elsewhere; the same bits on every path. Pointers need no
// alignment. Header-only, no state.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarn::detail {

#if defined(__SSE2__)

inline unsigned mask8(__m128 lo, __m128 hi) {
    return static_cast<unsigned>(_mm_movemask_ps(lo) | (_mm_movemask_ps(hi) << 4));
}
// Bit j: p[j] < t (false for NaN).
inline unsigned mask8_lt(const float* p, float t) {
    const __m128 v = _mm_set1_ps(t);
    return mask8(_mm_cmplt_ps(_mm_loadu_ps(p), v), _mm_cmplt_ps(_mm_loadu_ps(p + 4), v));
}
// Bit j: p[j] <= t (false for NaN).
inline unsigned mask8_le(const float* p, float t) {
    const __m128 v = _mm_set1_ps(t);
    return mask8(_mm_cmple_ps(_mm_loadu_ps(p), v), _mm_cmple_ps(_mm_loadu_ps(p + 4), v));
}
// Bit j: lo <= p[j] <= hi (false for NaN).
inline unsigned mask8_within(const float* p, float lo, float hi) {
    const __m128 l = _mm_set1_ps(lo), h = _mm_set1_ps(hi);
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    return mask8(_mm_and_ps(_mm_cmpge_ps(a, l), _mm_cmple_ps(a, h)),
                 _mm_and_ps(_mm_cmpge_ps(b, l), _mm_cmple_ps(b, h)));
}
// Bit j: !(p[j] > t) or p[j] == +inf: not above t (NaN included), or an
// overflow, which proves nothing.
inline unsigned mask8_not_above_or_inf(const float* p, float t) {
    const __m128 v = _mm_set1_ps(t), inf = _mm_set1_ps(__builtin_inff());
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    return mask8(_mm_or_ps(_mm_cmpngt_ps(a, v), _mm_cmpeq_ps(a, inf)),
                 _mm_or_ps(_mm_cmpngt_ps(b, v), _mm_cmpeq_ps(b, inf)));
}

// g[j] = (x_sq + rs[j]) - 2 * dots[j] for L2, offset - dots[j] otherwise
// (each rounded as written), for j < 8; returns
// mask8_not_above_or_inf(g, t).
inline unsigned screen8_from_dots(bool l2, float x_sq, float offset, const float* rs, const float* dots, float t,
                                  float g[8]) {
    __m128 a, b;
    if (l2) {
        const __m128 vx = _mm_set1_ps(x_sq), two = _mm_set1_ps(2.0f);
        a = _mm_sub_ps(_mm_add_ps(vx, _mm_loadu_ps(rs)), _mm_mul_ps(two, _mm_loadu_ps(dots)));
        b = _mm_sub_ps(_mm_add_ps(vx, _mm_loadu_ps(rs + 4)), _mm_mul_ps(two, _mm_loadu_ps(dots + 4)));
    } else {
        const __m128 off = _mm_set1_ps(offset);
        a = _mm_sub_ps(off, _mm_loadu_ps(dots));
        b = _mm_sub_ps(off, _mm_loadu_ps(dots + 4));
    }
    _mm_storeu_ps(g, a);
    _mm_storeu_ps(g + 4, b);
    const __m128 v = _mm_set1_ps(t), inf = _mm_set1_ps(__builtin_inff());
    return mask8(_mm_or_ps(_mm_cmpngt_ps(a, v), _mm_cmpeq_ps(a, inf)), _mm_or_ps(_mm_cmpngt_ps(b, v), _mm_cmpeq_ps(b, inf)));
}

#else

namespace screen_detail {
template <class Pred>
inline unsigned mask8_of(const float* p, Pred pred) {
    unsigned m = 0;
    for (unsigned j = 0; j < 8; ++j) m |= static_cast<unsigned>(pred(p[j])) << j;
    return m;
}
}  // namespace screen_detail

inline unsigned mask8_lt(const float* p, float t) {
    return screen_detail::mask8_of(p, [t](float x) { return x < t; });
}
inline unsigned mask8_le(const float* p, float t) {
    return screen_detail::mask8_of(p, [t](float x) { return x <= t; });
}
inline unsigned mask8_within(const float* p, float lo, float hi) {
    return screen_detail::mask8_of(p, [lo, hi](float x) { return x >= lo && x <= hi; });
}
inline unsigned mask8_not_above_or_inf(const float* p, float t) {
    return screen_detail::mask8_of(p, [t](float x) { return !(x > t) || x == __builtin_inff(); });
}

inline unsigned screen8_from_dots(bool l2, float x_sq, float offset, const float* rs, const float* dots, float t,
                                  float g[8]) {
    for (unsigned j = 0; j < 8; ++j) g[j] = l2 ? (x_sq + rs[j]) - 2.0f * dots[j] : offset - dots[j];
    return mask8_not_above_or_inf(g, t);
}

#endif

}  // namespace tarn::detail
