#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and builds the project.
#
#   tools/setup.sh demo   install what is missing, build, run nimbrel-demo (writes demo.png here)
#   tools/setup.sh test   install what is missing, build normally, with ASan+UBSan, with TSan and
#                         the fuzz targets (clang), and run the tests of each
#
# Environment: JOBS (build parallelism, default: all cores), BUILD_DIR (default: build; the other
# builds go to BUILD_DIR-asan, -tsan and -fuzz), SANITIZER_LABELS (ctest labels the ASan build
# runs; default: all tests).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
mode="${1:-}"
jobs="${JOBS:-$(nproc)}"
build="${BUILD_DIR:-$root/build}"

install_packages() {
    mapfile -t wanted < <(grep -v '^\s*#' "$here/apt-packages.txt" | grep -v '^\s*$')
    local missing=()
    for p in "${wanted[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if ((${#missing[@]})); then
        echo "setup: installing ${missing[*]}"
        local sudo=""
        if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
        $sudo apt-get update -q
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

configure_and_build() {  # dir, extra cmake args...
    local dir="$1"; shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" "${slim[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# Under CI (CI=true) a build whose tests passed is removed before the next one is made, so that the
# five builds never fill the disk together; a developer's builds stay.
done_with() {  # dir
    if [ "${CI:-}" = "true" ]; then rm -rf "$1"; fi
}

run_tests() {  # dir, label filter or empty
    local dir="$1" filter="${2:-}"
    local args=(--test-dir "$dir" --output-on-failure -j "$jobs")
    if [ -n "$filter" ]; then args+=(-L "$filter"); fi
    # Everything runs headless but the X11 tests, each of which starts an X server of its own.
    (unset DISPLAY; ctest "${args[@]}")
}

# The test builds keep only line tables as debug info (sanitizer reports still name files and
# lines): full debug info in five builds of this many test executables fills small disks.
slim=()

case "$mode" in
    demo)
        install_packages
        configure_and_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_BUILD_BENCH=OFF
        "$build/bin/nimbrel-demo"
        ;;
    test)
        install_packages
        slim=(-DNIMBREL_SLIM_DEBUG_INFO=ON)
        # The benchmarks are built whatever an earlier demo build left in the cache.
        configure_and_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_BUILD_BENCH=ON
        run_tests "$build"
        done_with "$build"
        # Sanitizer build: every test that feeds guest bytes or parses streams (for now: all).
        # Under CI its test executables are built, run and removed in shards, since all of them
        # at once take more disk than a CI machine may have.
        shards="${SANITIZER_SHARDS:-1}"
        if [ "${CI:-}" = "true" ]; then shards="${SANITIZER_SHARDS:-4}"; fi
        for ((shard = 0; shard < shards; shard++)); do
            shard_arg=""
            if ((shards > 1)); then shard_arg="$shard/$shards"; fi
            configure_and_build "$build-asan" -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_SANITIZE=ON \
                -DNIMBREL_BUILD_BENCH=OFF -DNIMBREL_TEST_LABELS="${SANITIZER_LABELS:-}" \
                -DNIMBREL_TEST_SHARD="$shard_arg"
            # The leak check's exit-time scan can misread the dynamic TLS ranges it records from
            # __tls_get_addr (GCC 12's runtime with this glibc) and crash on them, failing a test
            # that passed: the ranges are not recorded, so dynamic TLS is not scanned for roots.
            ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0" \
                LSAN_OPTIONS="suppressions=$root/tools/lsan.supp" UBSAN_OPTIONS="print_stacktrace=1" \
                run_tests "$build-asan" "${SANITIZER_LABELS:-}"
            if ((shards > 1)) && [ "${CI:-}" = "true" ]; then rm -f "$build-asan"/bin/*_test; fi
        done
        done_with "$build-asan"
        # ThreadSanitizer over the threaded foundations, the transports and the tests labelled
        # tsan (objects that several threads touch); that build compiles only those tests.
        tsan_labels="base|transport|tsan"
        configure_and_build "$build-tsan" -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_TSAN=ON \
            -DNIMBREL_BUILD_BENCH=OFF -DNIMBREL_TEST_LABELS="$tsan_labels"
        TSAN_OPTIONS="suppressions=$root/tools/tsan.supp" run_tests "$build-tsan" "$tsan_labels"
        done_with "$build-tsan"
        # The fuzz targets (clang), each run once over its seed corpus within its memory budget.
        CC=clang CXX=clang++ configure_and_build "$build-fuzz" -DNIMBREL_FUZZ=ON \
            -DNIMBREL_BUILD_BENCH=OFF -DNIMBREL_BUILD_TESTS=OFF
        run_tests "$build-fuzz" fuzz
        done_with "$build-fuzz"
        # The benchmarks are read in a Release (-O3) build: it must build, tests and all.
        configure_and_build "$build-release" -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BUILD_BENCH=ON
        ;;
    *)
        echo "usage: $0 demo|test" >&2
        exit 2
        ;;
esac
