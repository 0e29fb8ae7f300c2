/*
 * Holds the plain reference distances, the normalize, residual and clearing helpers, the engine's
 * single BLAS product entry point, and a process-wide counted guard that holds OpenBLAS to one
 * thread while any SerialBlas lives. product_nt checks every size against INT_MAX before casting
 * for cblas_sgemm. SerialBlas resolves the library's thread control once through weak symbols.
 * Under one mutex, the first live instance saves the thread count and lowers it to 1, and the last
 * one restores it.
 */
#include "kernels/distance.h"

#include <cblas.h>

#include <climits>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace tarn {
namespace {

inline float cosine_finish(float dot, float aa, float bb) {
    const float denom = std::sqrt(aa) * std::sqrt(bb);
    // A zero or near-zero norm product gives distance 1 instead of a division by almost nothing; a
    // zero vector against any vector scores exactly 1.
    if (denom < 1e-10f) return 1.0f;
    return 1.0f - dot / denom;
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

namespace detail {

void normalize(const float* x, std::size_t n, float* out) {
    // Each square of a float is exact in double. For example, 1e20f squared overflows float but
    // not double, so the norm keeps its scale.
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    // An input of only zeros, signed or not, lands here and avoids 0 / 0.
    if (sum == 0.0) {
        for (std::size_t i = 0; i < n; ++i) out[i] = 0.0f;  // -0 becomes +0 too: a zero vector is one zero
        return;
    }
    const double norm = std::sqrt(sum);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(x[i]) / norm);
}

void residual(const float* x, const float* c, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] - c[i];
}

void clear_floats(float* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = 0.0f;
}

// BLAS takes int sizes, so a size of 2^31 or more would wrap in the static_cast below.
bool blas_size_ok(std::size_t v) { return v <= static_cast<std::size_t>(INT_MAX); }

void product_nt(const float* a, std::size_t rows, std::size_t lda, const float* b, std::size_t cols,
                std::size_t ldb, std::size_t depth, float* c, std::size_t ldc, ProductOutput output) {
    if (!blas_size_ok(rows) || !blas_size_ok(cols) || !blas_size_ok(depth) || !blas_size_ok(lda) ||
        !blas_size_ok(ldb) || !blas_size_ok(ldc))
        throw std::invalid_argument("matrix product: size exceeds the 32-bit BLAS limit");
    // An empty output returns before any BLAS call.
    if (rows == 0 || cols == 0) return;
    // Beta 1 for zeroed adds onto the caller's zeros, and beta 0 lets the library overwrite c.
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
// A weak declaration with no definition has a null address, so the checks below test availability
// without a link error.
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

    // get and set are taken as a pair from one naming, plain names before scipy_ ones. With
    // neither pair present both stay null and SerialBlas does nothing.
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
    // Built once on first use; later calls share the same resolved pointers.
    static const BlasThreadControl control;
    return control;
}

// Shared by all SerialBlas instances under this mutex: the live count and the thread count saved
// by the first instance.
std::mutex g_serial_mutex;
std::size_t g_serial_users = 0;
int g_saved_threads = 0;

}  // namespace

SerialBlas::SerialBlas() {
    const BlasThreadControl& control = blas_threads();
    if (control.set == nullptr) return;
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    // Only the first instance saves. With 8 threads it saves 8 and sets 1, and a second instance
    // only increments the count.
    if (g_serial_users++ == 0) {
        g_saved_threads = control.get();
        if (g_saved_threads > 1) control.set(1);
    }
}

SerialBlas::~SerialBlas() {
    const BlasThreadControl& control = blas_threads();
    if (control.set == nullptr) return;
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    // Restores only when the first instance lowered it, that is when more than one thread was
    // saved.
    if (--g_serial_users == 0 && g_saved_threads > 1) control.set(g_saved_threads);
}

}  // namespace detail

float cosine_distance_scalar(const float* a, const float* b, std::size_t n) {
    // All three sums are taken in one float pass; cosine_finish applies the near-zero guard.
    float dot = 0.0f, aa = 0.0f, bb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return cosine_finish(dot, aa, bb);
}

}  // namespace tarn
