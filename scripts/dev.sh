#!/usr/bin/env bash
# One entry point for a fresh machine: installs what vorn needs (Debian
# packages, a virtualenv on Python >= 3.12, the build) and then runs
#   demo   the main example (examples/demo.py)
#   test   every test: engine tests (ctest), the engine tests again under
#          ASan+UBSan and the concurrency tests under TSan, a bounded fuzzing
#          run of the file loader, the wheel check (sdist -> manylinux wheel
#          -> fresh virtualenv, see check_wheel) and the Python tests (pytest)
#          against that same wheel
#   wheel  only the wheel check; the manylinux wheel is left in build/wheel/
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
    local pkgs=(build-essential cmake libgtest-dev python3-venv)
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
    local hide=() d
    for d in /usr/lib/x86_64-linux-gnu/{openblas*,blas,lapack,atlas} /usr/include/x86_64-linux-gnu/openblas*; do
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

python_tests() {
    log "Python tests (pytest)"
    # Run from outside the source tree so the installed module is the one imported.
    # -rs lists every skip with its reason; under CI=true a skip not on the
    # allow-list in conftest.py fails the run.
    (cd "$ROOT/tests/python" && "$VENV/bin/python" -m pytest -q -rs -p no:cacheprovider .)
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
        log "reliability: sanitizers and fuzzing"
        bash "$ROOT/scripts/reliability.sh" asan
        bash "$ROOT/scripts/reliability.sh" tsan
        bash "$ROOT/scripts/reliability.sh" fuzz "${FUZZ_SECONDS:-60}"
        check_wheel
        install_wheel
        python_tests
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
        echo "usage: $0 {demo|test|wheel|bench}" >&2
        exit 2
        ;;
esac
