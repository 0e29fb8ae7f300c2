#include "kernels/distance.h"
#include "kernels/lanes.h"
#include "kernels/unaligned.h"

#include <cblas.h>

#include <climits>
#include <cmath>
#include <immintrin.h>
#include <mutex>
#include <stdexcept>

namespace tarn {
namespace {

using detail::load_unaligned;
using detail::reduce8;

inline float cosine_finish(float dot, float aa, float bb) {
    const float denom = std::sqrt(aa) * std::sqrt(bb);
    if (denom < 1e-10f) return 1.0f;
    return 1.0f - dot / denom;
}

// Four independent sums of term(a[j][i], b[i]) over i < n, each in the
// single kernels' order: eight fused lanes per block of eight, the fixed lane
// reduction, then the tail one element at a time. The one loop behind the
// four-way kernels, so their sums equal the single kernels' bit for bit.
template <class Lanes, class Tail>
inline void four_sums(const float* const a[4], const float* b, std::size_t n, float out[4], Lanes lanes, Tail tail) {
    const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
    std::size_t i = 0;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    if (n >= 8) {
        __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps();
        __m256 c2 = _mm256_setzero_ps(), c3 = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 vb = _mm256_loadu_ps(b + i);
            c0 = lanes(_mm256_loadu_ps(a0 + i), vb, c0);
            c1 = lanes(_mm256_loadu_ps(a1 + i), vb, c1);
            c2 = lanes(_mm256_loadu_ps(a2 + i), vb, c2);
            c3 = lanes(_mm256_loadu_ps(a3 + i), vb, c3);
        }
        s0 = reduce8(c0);
        s1 = reduce8(c1);
        s2 = reduce8(c2);
        s3 = reduce8(c3);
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

}  // namespace

float l2_distance_scalar(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

float l2_distance_avx2(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float s = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
            acc = _mm256_fmadd_ps(d, d, acc);
        }
        s = reduce8(acc);
    }
    for (; i < n; ++i) {
        const float d = load_unaligned(a + i) - load_unaligned(b + i);
        s = s + d * d;
    }
    return s;
}

namespace detail {

void l2_distance_avx2_x4(const float* const a[4], const float* b, std::size_t n, float out[4]) {
    four_sums(
        a, b, n, out,
        [](__m256 x, __m256 y, __m256 acc) {
            const __m256 d = _mm256_sub_ps(x, y);
            return _mm256_fmadd_ps(d, d, acc);
        },
        [](float x, float y, float acc) {
            const float d = x - y;
            return acc + d * d;
        });
}

float dot_avx2(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float s = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
        s = reduce8(acc);
    }
    for (; i < n; ++i) s = s + load_unaligned(a + i) * load_unaligned(b + i);
    return s;
}

void dot_avx2_x4(const float* const a[4], const float* b, std::size_t n, float out[4]) {
    four_sums(
        a, b, n, out, [](__m256 x, __m256 y, __m256 acc) { return _mm256_fmadd_ps(x, y, acc); },
        [](float x, float y, float acc) { return acc + x * y; });
}

void normalize(const float* x, std::size_t n, float* out) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    if (sum == 0.0) {
        for (std::size_t i = 0; i < n; ++i) out[i] = 0.0f;  // -0 becomes +0 too: a zero vector is one zero
        return;
    }
    const double norm = std::sqrt(sum);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(x[i]) / norm);
}

float squared_norm_avx2(const float* x, std::size_t n) {
    std::size_t i = 0;
    float s = 0.0f;
    if (n >= 8) {
        // Four chains: one chain waits on the FMA latency at every step.
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        for (; i + 32 <= n; i += 32) {
            const __m256 v0 = _mm256_loadu_ps(x + i), v1 = _mm256_loadu_ps(x + i + 8);
            const __m256 v2 = _mm256_loadu_ps(x + i + 16), v3 = _mm256_loadu_ps(x + i + 24);
            a0 = _mm256_fmadd_ps(v0, v0, a0);
            a1 = _mm256_fmadd_ps(v1, v1, a1);
            a2 = _mm256_fmadd_ps(v2, v2, a2);
            a3 = _mm256_fmadd_ps(v3, v3, a3);
        }
        for (; i + 8 <= n; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            a0 = _mm256_fmadd_ps(v, v, a0);
        }
        s = reduce8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    }
    for (; i < n; ++i) {
        const float v = load_unaligned(x + i);
        s = s + v * v;
    }
    return s;
}

void residual(const float* x, const float* c, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] - c[i];
}

void clear_floats(float* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(p + i, _mm256_setzero_ps());
    for (; i < n; ++i) p[i] = 0.0f;
}

bool blas_size_ok(std::size_t v) { return v <= static_cast<std::size_t>(INT_MAX); }

void product_nt(const float* a, std::size_t rows, std::size_t lda, const float* b, std::size_t cols,
                std::size_t ldb, std::size_t depth, float* c, std::size_t ldc, ProductOutput output) {
    if (!blas_size_ok(rows) || !blas_size_ok(cols) || !blas_size_ok(depth) || !blas_size_ok(lda) ||
        !blas_size_ok(ldb) || !blas_size_ok(ldc))
        throw std::invalid_argument("matrix product: size exceeds the 32-bit BLAS limit");
    if (rows == 0 || cols == 0) return;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(cols),
                static_cast<int>(depth), 1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb),
                output == ProductOutput::zeroed ? 1.0f : 0.0f, c, static_cast<int>(ldc));
}

}  // namespace detail
}  // namespace tarn

// OpenBLAS's thread control as weak references: resolved through the engine's
// own link to the library (also when the Python module is loaded with local
// symbols), null where the BLAS in use lacks it. Builds that prefix their
// exported names carry it as scipy_openblas_*.
extern "C" {
int openblas_get_num_threads(void) __attribute__((weak));
void openblas_set_num_threads(int) __attribute__((weak));
int scipy_openblas_get_num_threads(void) __attribute__((weak));
void scipy_openblas_set_num_threads(int) __attribute__((weak));
}

namespace tarn {
namespace detail {
namespace {

struct BlasThreadControl {
    using Get = int (*)();
    using Set = void (*)(int);
    Get get = nullptr;
    Set set = nullptr;

    BlasThreadControl() {
        if (&openblas_get_num_threads != nullptr && &openblas_set_num_threads != nullptr) {
            get = &openblas_get_num_threads;
            set = &openblas_set_num_threads;
        } else if (&scipy_openblas_get_num_threads != nullptr && &scipy_openblas_set_num_threads != nullptr) {
            get = &scipy_openblas_get_num_threads;
            set = &scipy_openblas_set_num_threads;
        }
    }
};

const BlasThreadControl& blas_threads() {
    static const BlasThreadControl control;
    return control;
}

std::mutex g_serial_mutex;
std::size_t g_serial_users = 0;
int g_saved_threads = 0;

}  // namespace

SerialBlas::SerialBlas() {
    const BlasThreadControl& control = blas_threads();
    if (control.set == nullptr) return;
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (g_serial_users++ == 0) {
        g_saved_threads = control.get();
        if (g_saved_threads > 1) control.set(1);
    }
}

SerialBlas::~SerialBlas() {
    const BlasThreadControl& control = blas_threads();
    if (control.set == nullptr) return;
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (--g_serial_users == 0 && g_saved_threads > 1) control.set(g_saved_threads);
}

}  // namespace detail

float l2_distance_neon(const float* a, const float* b, std::size_t n) {
    return l2_distance_scalar(a, b, n);
}

float cosine_distance_scalar(const float* a, const float* b, std::size_t n) {
    float dot = 0.0f, aa = 0.0f, bb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return cosine_finish(dot, aa, bb);
}

float cosine_distance_avx2(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float dot = 0.0f, aa = 0.0f, bb = 0.0f;
    if (n >= 8) {
        __m256 vd = _mm256_setzero_ps(), va = _mm256_setzero_ps(), vb = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 x = _mm256_loadu_ps(a + i);
            const __m256 y = _mm256_loadu_ps(b + i);
            vd = _mm256_fmadd_ps(x, y, vd);
            va = _mm256_fmadd_ps(x, x, va);
            vb = _mm256_fmadd_ps(y, y, vb);
        }
        dot = reduce8(vd);
        aa = reduce8(va);
        bb = reduce8(vb);
    }
    for (; i < n; ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return cosine_finish(dot, aa, bb);
}

float cosine_distance_neon(const float* a, const float* b, std::size_t n) {
    return cosine_distance_scalar(a, b, n);
}

}  // namespace tarn
