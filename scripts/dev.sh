#!/usr/bin/env bash
# One entry point for a fresh machine: installs what vorn needs (Debian
# packages, a virtualenv on Python >= 3.12, the build) and then runs
#   demo   the main example (examples/demo.py)
#   test   every test: engine tests (ctest), a subset of them cross-built for
#          aarch64 and run under qemu (see aarch64_tests), the engine tests
#          again under ASan+UBSan and the concurrency tests under TSan, a
#          bounded fuzzing run of the file loader, the wheel check (sdist ->
#          manylinux wheel -> fresh virtualenv, see check_wheel), the
#          Python tests (pytest) against that same wheel, and part of them
#          again on the portable kernels (python_tests_portable)
#   wheel  only the wheel check; the manylinux wheel is left in build/wheel/
#   aarch64  only the aarch64 engine tests under qemu (AARCH64_TESTS picks them)
#   bench  the benchmark scripts
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
VENV="$ROOT/.venv"
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Each stage's line carries the minutes and seconds since the script started.
log() { printf '\n==> [%dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

ensure_debian_packages() {
    # No BLAS among them: the engine links the scipy-openblas32 wheel (PyPI).
    # The aarch64 cross compiler and user-mode emulator serve aarch64_tests.
    local pkgs=(build-essential cmake libgtest-dev python3-venv g++-aarch64-linux-gnu qemu-user)
    local missing=()
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The newest CPython >= 3.12 found on PATH or under pyenv.
find_python() {
    local cands=(python3.14 python3.13 python3.12 python3)
    local c v
    for c in "${cands[@]}" $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.1[2-9]*/bin/python3 2>/dev/null | sort -rV); do
        command -v "$c" >/dev/null 2>&1 || continue
        v=$("$c" -c 'import sys; print(int(sys.version_info >= (3, 12)))' 2>/dev/null) || continue
        if [ "$v" = 1 ]; then
            command -v "$c"
            return 0
        fi
    done
    return 1
}

ensure_venv() {
    if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info < (3, 12))'; then
        local py
        py=$(find_python) || { echo "error: no Python >= 3.12 found (tried PATH and pyenv)" >&2; exit 1; }
        log "creating virtualenv with $py"
        rm -rf "$VENV"
        "$py" -m venv "$VENV"
    fi
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q -r "$ROOT/scripts/requirements-dev.txt"
}

install_vorn() {
    log "building and installing vorn"
    "$VENV/bin/python" -m pip install -q "$ROOT"
}

# The release path, end to end: an sdist, a wheel built from it by pip alone
# with every system BLAS hidden, `auditwheel repair` into a manylinux wheel
# that carries its OpenBLAS, then a fresh virtualenv with only that wheel (and
# NumPy from PyPI) that imports it, searches, and checks /proc/self/maps for
# where the OpenBLAS in use was loaded from. Leaves the wheel in build/wheel/.
check_wheel() {
    log "wheel: sdist, manylinux wheel, fresh virtualenv"
    local out="$ROOT/build/wheel"
    rm -rf "$out"
    mkdir -p "$out/dist"
    "$VENV/bin/python" -m build --sdist --outdir "$out/dist" "$ROOT" >"$out/sdist.log" 2>&1 ||
        { cat "$out/sdist.log"; return 1; }
    local sdist
    sdist=$(ls "$out"/dist/vorn-*.tar.gz)
    # Debian's BLAS and LAPACK folders are hidden behind empty mounts for the
    # build (a private mount namespace; skipped with a note where the machine
    # does not allow one), so neither CMake nor the compiler can find them.
    # The multiarch folder names the machine's processor (x86_64-linux-gnu,
    # aarch64-linux-gnu), so the same check serves an aarch64 build host.
    local hide=() d multiarch
    multiarch="$(uname -m)-linux-gnu"
    for d in /usr/lib/"$multiarch"/{openblas*,blas,lapack,atlas} /usr/include/"$multiarch"/openblas*; do
        [ -d "$d" ] && hide+=("$d")
    done
    local build_cmd=("$VENV/bin/python" -m pip wheel -q --no-deps "$sdist" -w "$out/raw")
    if [ ${#hide[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
        local mounts="" h
        for h in "${hide[@]}"; do mounts+="mount -t tmpfs none '$h' && "; done
        echo "building the wheel with these system folders hidden: ${hide[*]}"
        unshare -m bash -c "$mounts exec \"\$@\"" hide-system-blas "${build_cmd[@]}"
    else
        [ ${#hide[@]} -gt 0 ] && echo "note: system BLAS folders not hidden (no private mount namespace here)"
        "${build_cmd[@]}"
    fi
    PATH="$VENV/bin:$PATH" "$VENV/bin/auditwheel" repair -w "$out" "$out"/raw/vorn-*.whl >"$out/repair.log" 2>&1 ||
        { cat "$out/repair.log"; return 1; }
    WHEEL=$(ls "$out"/vorn-*manylinux*.whl)
    "$VENV/bin/auditwheel" show "$WHEEL"
    rm -rf "$out/venv"
    "$VENV/bin/python" -m venv "$out/venv"
    "$out/venv/bin/python" -m pip install -q "$WHEEL"
    (cd "$out" && "$out/venv/bin/python" "$ROOT/scripts/check_wheel.py")
}

install_wheel() {
    log "installing the checked wheel into .venv"
    "$VENV/bin/python" -m pip install -q --force-reinstall --no-deps "$WHEEL"
}

engine_tests() {
    log "engine tests (ctest)"
    cmake -S "$ROOT" -B "$ROOT/build/cpp" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=ON -DVORN_BUILD_PYTHON=OFF >/dev/null
    cmake --build "$ROOT/build/cpp" -j "$JOBS"
    ctest --test-dir "$ROOT/build/cpp" --output-on-failure --no-tests=error -j "$JOBS"
}

# The engine tests cross-built for aarch64 (cmake/aarch64-linux-gnu.cmake) and
# run by ctest under qemu-aarch64, so code that only x86 runs natively is
# still compiled and tested for 64-bit Arm on every run. GoogleTest is built
# from Debian's sources (/usr/src/googletest) for the target; OpenBLAS is the
# aarch64 wheel of the same scipy-openblas32 release pinned in
# requirements-dev.txt, unpacked under build/ and found through the test
# executables' build RPATH.
#
# Under qemu, scalar loops run about 15 times and SIMD/BLAS code about 80 times
# slower than natively, and every case is a process of its own (~0.1 s to
# start), so only the test executables named in AARCH64_TESTS run ("all" runs
# every one: 547 cases, about 13 minutes here). The stage is budgeted at about
# 3 minutes, building included; the default set (about 110 s of emulated test
# time) covers what differs between processors: every kernel variant against
# the portable one, the kernels of every metric, the fp16 and PQ scans,
# k-means over sgemm, the coarse probes, batch against single answers of
# every IVF path and metric, filters and re-ranking, the file formats and the
# parallel loop. Left out for time: the flat and HNSW suites, the file
# corruption sweeps, mapped files, concurrency and progress.
AARCH64_TESTS=${AARCH64_TESTS:-test_kernel_variants test_core test_id_map test_metrics test_kmeans test_pq test_index_io test_ivf_sq test_ivf test_ivf_probes test_ivf_metrics test_filter test_refine}
aarch64_tests() {
    log "engine tests cross-built for aarch64, run under qemu (${AARCH64_TESTS})"
    local build="$ROOT/build/aarch64"
    # The pin is read from requirements-dev.txt, so both builds always link
    # the same OpenBLAS release.
    local req ver
    req=$(grep -E '^scipy-openblas32==' "$ROOT/scripts/requirements-dev.txt")
    ver=${req#*==}
    local wheels="$build/openblas"
    local openblas="$wheels/$ver/scipy_openblas32"
    if [ ! -f "$openblas/include/cblas.h" ]; then
        rm -rf "$wheels"
        # The aarch64 wheels are tagged manylinux_2_28 (no manylinux2014 one);
        # the cross toolchain's glibc is newer than 2.28.
        "$VENV/bin/python" -m pip download -q --no-deps --only-binary=:all: \
            --platform manylinux_2_28_aarch64 --python-version 3.12 -d "$wheels" "$req"
        "$VENV/bin/python" -m zipfile -e "$wheels"/scipy_openblas32-"$ver"-*.whl "$wheels/$ver"
    fi
    cmake -S "$ROOT" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=ON -DVORN_BUILD_PYTHON=OFF \
        -DVORN_OPENBLAS_ROOT="$openblas" -DVORN_GTEST_SOURCE_DIR=/usr/src/googletest >/dev/null
    local select=()
    if [ "$AARCH64_TESTS" = all ]; then
        cmake --build "$build" -j "$JOBS"
    else
        local tests
        read -r -a tests <<<"$AARCH64_TESTS"
        cmake --build "$build" -j "$JOBS" --target "${tests[@]}"
        # Each discovered case carries its executable's name as its label.
        select=(-L "^($(IFS='|'; echo "${tests[*]}"))\$")
    fi
    ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$JOBS" "${select[@]}"
}

python_tests() {
    log "Python tests (pytest)"
    # Run from outside the source tree so the installed module is the one imported.
    # -rs lists every skip with its reason; under CI=true a skip not on the
    # allow-list in conftest.py fails the run.
    (cd "$ROOT/tests/python" && "$VENV/bin/python" -m pytest -q -rs -p no:cacheprovider .)
}

# A representative part of the Python suite again with AVX2 and FMA treated as
# absent, so the portable kernels answer every kind of index, metric, code and
# file on every run (conftest.py refuses a masked run that still runs AVX2).
PORTABLE_PYTESTS=${PORTABLE_PYTESTS:-test_index.py test_metrics.py test_answer_rules.py test_ivf.py test_pq.py test_sq.py test_hnsw.py test_refine.py test_filtered.py test_mmap.py test_portable.py}
python_tests_portable() {
    log "Python tests on the portable kernels (AVX2 and FMA masked): ${PORTABLE_PYTESTS}"
    local files
    read -r -a files <<<"$PORTABLE_PYTESTS"
    (cd "$ROOT/tests/python" &&
        VORN_TEST_MASK_CPU_FEATURES=avx2,fma "$VENV/bin/python" -m pytest -q -rs -p no:cacheprovider "${files[@]}")
}

cmd=${1:-}
case "$cmd" in
    demo)
        ensure_debian_packages
        ensure_venv
        install_vorn
        log "running examples/demo.py"
        "$VENV/bin/python" "$ROOT/examples/demo.py"
        ;;
    test)
        ensure_debian_packages
        ensure_venv
        engine_tests
        aarch64_tests
        log "reliability: sanitizers and fuzzing"
        bash "$ROOT/scripts/reliability.sh" asan
        bash "$ROOT/scripts/reliability.sh" tsan
        bash "$ROOT/scripts/reliability.sh" fuzz "${FUZZ_SECONDS:-60}"
        check_wheel
        install_wheel
        python_tests
        python_tests_portable
        ;;
    aarch64)
        ensure_debian_packages
        ensure_venv
        aarch64_tests
        ;;
    wheel)
        ensure_debian_packages
        ensure_venv
        check_wheel
        ;;
    bench)
        ensure_debian_packages
        ensure_venv
        install_vorn
        shift
        for b in "$ROOT"/benchmarks/bench_*.py; do
            log "$(basename "$b")"
            "$VENV/bin/python" "$b" "$@"
        done
        ;;
    *)
        echo "usage: $0 {demo|test|wheel|aarch64|bench}" >&2
        exit 2
        ;;
esac
