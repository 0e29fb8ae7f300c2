// The module's entry point, PyInit_vorn, and the CPU check it runs first.
//
// The rest of the module and the engine are compiled with -mavx2 -mfma (the
// fp16 kernels also with -mf16c), and
// the compiler may use those instructions anywhere in them, module
// initialisation included. This file alone is compiled without them
// (CMakeLists.txt), so on a CPU that lacks them the import fails with an
// ImportError instead of dying of SIGILL. No code of this file runs before
// Python calls PyInit_vorn; the other files hold no dynamically initialised
// globals, so nothing compiled with AVX2 runs when the library is loaded.
#include <Python.h>

#include <cstdlib>
#include <cstring>

namespace {

// Test seam: VORN_TEST_MASK_CPU_FEATURES names features ("avx2", "fma",
// "f16c", comma-separated) to treat as absent, so a test can run the real check
// (and the failing import) on any CPU.
bool masked(const char* feature) {
    const char* mask = std::getenv("VORN_TEST_MASK_CPU_FEATURES");
    return mask != nullptr && std::strstr(mask, feature) != nullptr;
}

// Whether the CPU (and the operating system, which must save the wider
// registers) supports what the module was compiled for.
bool cpu_supported() {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && !masked("avx2");
    const bool fma = __builtin_cpu_supports("fma") && !masked("fma");
    // The fp16 scalar quantizer's half conversions.
    const bool f16c = __builtin_cpu_supports("f16c") && !masked("f16c");
    return avx2 && fma && f16c;
}

}  // namespace

// NB_MODULE's own initialisation function, renamed in module.cpp.
extern "C" PyObject* vorn_init_after_cpu_check(void);

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vorn(void) {
    if (!cpu_supported()) {
        PyErr_SetString(PyExc_ImportError, "vorn requires an x86-64 CPU with AVX2, FMA and F16C");
        return nullptr;
    }
    return vorn_init_after_cpu_check();
}
