#!/usr/bin/env bash
# Builds the index-file fuzzer (clang, libFuzzer + ASan + UBSan) in build/fuzz,
# writes the seed corpus of valid files and fuzzes tarn::load_index for a
# bounded time.
#
#   tests/fuzz/run_fuzz.sh [seconds]     (default 60)
#
# Exit status is non-zero when the fuzzer found a crash, a leak, a sanitizer
# report, a timeout or an oversized allocation. The input that triggered it is
# saved under build/fuzz/artifacts/; turn it into a regression case with
#   xxd -p -c 0 build/fuzz/artifacts/<file>
# and add the hex to the table of fuzzer finds in
# tests/cpp/test_load_regressions.cpp, then fix the engine.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
SECONDS_TO_RUN=${1:-60}
BUILD="$ROOT/build/fuzz"
JOBS=${JOBS:-2}

if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    echo "==> installing clang and its sanitizer runtimes" >&2
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
    -DVORN_BUILD_FUZZ=ON -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD" --target fuzz_load_index vorn_make_seeds -j "$JOBS"

rm -rf "$BUILD/seeds"
"$BUILD/vorn_make_seeds" "$BUILD/seeds"
# The corpus grows across runs in the build tree; the seeds are fresh each time.
mkdir -p "$BUILD/corpus" "$BUILD/artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# -malloc_limit_mb: a hostile file must never make the loader allocate far
# beyond its own size (inputs are at most 64 KiB).
"$BUILD/fuzz_load_index" \
    -max_total_time="$SECONDS_TO_RUN" \
    -rss_limit_mb=1024 -malloc_limit_mb=256 -max_len=65536 -timeout=10 \
    -dict="$ROOT/tests/fuzz/vorn.dict" \
    -artifact_prefix="$BUILD/artifacts/" \
    -print_final_stats=1 \
    "$BUILD/corpus" "$BUILD/seeds"
