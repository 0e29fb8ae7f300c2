# Cross build for 64-bit Arm Linux from an x86-64 Debian/Ubuntu host, with
# Debian's cross compiler (g++-aarch64-linux-gnu) and user-mode emulator
# (qemu-user). scripts/cross_aarch64.sh configures the engine tests with it:
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The target's C library and libstdc++ live under this prefix. Libraries,
# headers and CMake packages are looked up there only, so nothing built for
# the host (its libgtest, a system BLAS) can slip into the link; programs
# (python, the emulator) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs every test executable, and gtest_discover_tests lists each one's
# cases, through the emulator; -L points its dynamic loader at the target's
# libraries. -cpu neoverse-n1: a common server core (Advanced SIMD, no SVE).
# Under the emulator's default "max" CPU, OpenBLAS picks kernels for the
# newest extensions, and their products came out wrong (products of unit
# normal values at 1e16), which no real processor was shown to do.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-cpu;neoverse-n1;-L;/usr/aarch64-linux-gnu)
