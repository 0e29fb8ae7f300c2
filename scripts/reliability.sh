#!/usr/bin/env bash
# Reliability checks of the engine, each self-contained (own build directory
# under build/, configure, build, run):
#
#   asan            every engine test under AddressSanitizer + UndefinedBehavior-
#                   Sanitizer (build/asan); any report fails the run
#   tsan            the concurrency tests (parallel loop, lock chains, shared
#                   queries with a writer) under ThreadSanitizer (build/tsan)
#   fuzz [seconds]  libFuzzer over the index-file loader (build/fuzz), default 60 s
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Each stage's line carries the minutes and seconds since this script started.
log() { printf '\n==> [%dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

configure() {  # configure <build dir> <sanitizers>
    # -g1: line tables only, all a sanitizer report needs to name file and
    # line; full debug info would double the build's time.
    cmake -S "$ROOT" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE="$2" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DVORN_BUILD_TESTS=ON -DVORN_BUILD_PYTHON=OFF -DVORN_BUILD_FUZZ=OFF >/dev/null
}

run_asan() {
    local build="$ROOT/build/asan"
    log "engine tests under ASan + UBSan ($build)"
    configure "$build" "address,undefined"
    cmake --build "$build" -j "$JOBS"
    # halt_on_error: the first UBSan report ends the test (the build already
    # makes every check non-recoverable); leaks are errors too.
    ASAN_OPTIONS=detect_leaks=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$JOBS"
}

# The tests whose subject is concurrency: the parallel loop (test_core), the
# lock chains (test_lock_chain), concurrent queries with a writer on one
# Flat, IVF-PQ and Refine index (test_concurrency) and workers stopped through
# a progress observer (test_progress), and the row norms a mapped Flat index
# builds on its first concurrent batches (test_mmap).
TSAN_TESTS=(test_core test_lock_chain test_concurrency test_progress test_hnsw test_mmap)
# Tests run whole unless listed here with a filter: the graph's concurrent
# inserts and parallel batches (its other cases are single-threaded and slow
# under TSan).
declare -A TSAN_FILTER=([test_hnsw]="*Concurrent*:*BatchEquals*" [test_mmap]="*Concurrent*")

run_tsan() {
    local build="$ROOT/build/tsan"
    log "concurrency tests under TSan ($build)"
    configure "$build" "thread"
    cmake --build "$build" --target "${TSAN_TESTS[@]}" -j "$JOBS"
    # OpenBLAS is not instrumented; see the suppressions file for why its
    # internal hand-offs are hidden and nothing else is.
    local opts="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/sanitizers/tsan_openblas.supp"
    local t out
    for t in "${TSAN_TESTS[@]}"; do
        log "$t"
        # Repeats give the scheduler more interleavings to try.
        local filter="--gtest_filter=${TSAN_FILTER[$t]:-*}"
        if ! out=$(TSAN_OPTIONS="$opts" "$build/$t" "$filter" --gtest_repeat=3 --gtest_brief=1 2>&1); then
            # Kernels with many bits of mmap randomness break TSan's memory
            # layout ("unexpected memory mapping"); rerun without ASLR then.
            if grep -q "unexpected memory mapping" <<<"$out"; then
                log "$t: rerunning without address-space randomisation"
                TSAN_OPTIONS="$opts" setarch "$(uname -m)" -R "$build/$t" "$filter" --gtest_repeat=3 --gtest_brief=1
            else
                printf '%s\n' "$out"
                return 1
            fi
        else
            printf '%s\n' "$out" | tail -n 3
        fi
    done
}

run_fuzz() {
    log "fuzzing load_index for ${1:-60} s (build/fuzz)"
    JOBS="$JOBS" bash "$ROOT/tests/fuzz/run_fuzz.sh" "${1:-60}"
}

case "${1:-}" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    fuzz) run_fuzz "${2:-60}" ;;
    *)
        echo "usage: $0 {asan|tsan|fuzz [seconds]}" >&2
        exit 2
        ;;
esac
