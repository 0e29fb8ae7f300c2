// Helpers of the AVX2 kernels shared across kernel files. Pure functions.
#pragma once

#include <immintrin.h>

namespace tarn::detail {

// The eight lanes of v summed in a fixed order: (L0+L4, L1+L5, L2+L6,
// L3+L7), then (M0+M1) + (M2+M3), so results do not depend on the
// compiler's choices.
inline float reduce8(__m256 v) {
    const __m128 m = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 h = _mm_hadd_ps(m, m);  // [M0+M1, M2+M3, ...]
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}

}  // namespace tarn::detail
