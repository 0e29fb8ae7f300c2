#include "kernels/isa.h"

#include <cstdlib>
#include <cstring>

namespace tarn {

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::portable: return "portable";
        case Isa::avx2: return "avx2";
        case Isa::neon: return "neon";
    }
    return "?";
}

namespace detail {

// Each variant's table, defined by kernels/isa/table.cpp compiled for it.
namespace portable {
const KernelTable& table();
}
#if defined(TARN_HAVE_AVX2)
namespace avx2 {
const KernelTable& table();
}
#endif
#if defined(TARN_HAVE_NEON)
namespace neon {
const KernelTable& table();
}
#endif

constinit std::atomic<const KernelTable*> g_kernels{nullptr};

namespace {

#if defined(TARN_HAVE_AVX2)
// Test seam: features named in VORN_TEST_MASK_CPU_FEATURES count as absent.
bool masked(const char* feature) {
    const char* mask = std::getenv("VORN_TEST_MASK_CPU_FEATURES");
    return mask != nullptr && std::strstr(mask, feature) != nullptr;
}

// The processor and the operating system (which must save the wider
// registers; the compiler's check covers both) run AVX2, FMA and F16C.
bool cpu_runs_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && !masked("avx2") && __builtin_cpu_supports("fma") && !masked("fma") &&
           __builtin_cpu_supports("f16c") && !masked("f16c");
}
#endif

}  // namespace

const KernelTable* kernel_table(Isa isa) {
    switch (isa) {
        case Isa::portable: return &portable::table();
        case Isa::avx2:
#if defined(TARN_HAVE_AVX2)
            return cpu_runs_avx2() ? &avx2::table() : nullptr;
#else
            return nullptr;
#endif
        case Isa::neon:
#if defined(TARN_HAVE_NEON)
            // Advanced SIMD is part of every AArch64 processor.
            return &neon::table();
#else
            return nullptr;
#endif
    }
    return nullptr;
}

const KernelTable& select_kernels() {
    const KernelTable* chosen = g_kernels.load(std::memory_order_acquire);
    if (chosen != nullptr) return *chosen;
    chosen = kernel_table(Isa::avx2);
    if (chosen == nullptr) chosen = kernel_table(Isa::neon);
    if (chosen == nullptr) chosen = kernel_table(Isa::portable);
    // Every thread computes the same choice; the first store wins.
    const KernelTable* expected = nullptr;
    if (!g_kernels.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel)) return *expected;
    return *chosen;
}

}  // namespace detail
}  // namespace tarn
