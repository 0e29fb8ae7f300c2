#include "kernels/isa.h"

#if defined(TARN_HAVE_AVX2)
#include <cpuid.h>
#endif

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

// The processor has AVX2, FMA and F16C, and the operating system saves the
// 256-bit registers (OSXSAVE, with the XMM and YMM states enabled in XCR0).
// CPUID straight, so GCC and clang builds decide alike.
bool cpu_runs_avx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool fma = (c >> 12) & 1u, osxsave = (c >> 27) & 1u, avx = (c >> 28) & 1u, f16c = (c >> 29) & 1u;
    if (!(fma && osxsave && avx && f16c)) return false;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 0x6u) != 0x6u) return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool avx2 = (b >> 5) & 1u;
    return avx2 && !masked("avx2") && !masked("fma") && !masked("f16c");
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
