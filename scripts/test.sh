#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build (g++) with its tests
# and the recorded sessions; the installed package with the programs built
# against it; the tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang); the concurrency tests under ThreadSanitizer (clang); the fuzz
# targets. TAVRIN_JOBS sets the parallelism (default: every core). Each
# stage ends with the CPU time it took.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
TAVRIN_SANITIZERS=1 scripts/setup.sh
jobs=${TAVRIN_JOBS:-$(nproc)}
export CTEST_OUTPUT_ON_FAILURE=1

# stage NAME: starts a stage, after the CPU time (user+system of every
# finished child) of the one before it. `times` runs in this shell, never in
# a subshell: a subshell's children are not this shell's.
cpu_log=$(mktemp)
trap 'rm -f "$cpu_log"' EXIT
stage_name="" stage_start=0
stage() {
  local now
  times >"$cpu_log"
  now=$(awk 'NR == 2 { s = 0; for (i = 1; i <= 2; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] }
                       printf "%d", s }' "$cpu_log")
  if [[ -n $stage_name ]]; then echo "-- $stage_name: $((now - stage_start)) CPU-seconds"; fi
  stage_name=$1 stage_start=$now
  if [[ -n $1 ]]; then echo "== $1"; else echo "-- all stages: $now CPU-seconds"; fi
}

# The builds here favour compile time, which is most of this script's:
# -O1 without debug information for the normal build (a third of the time
# of -O2 -g), and in the sanitizer trees the libraries at -O1 (the fuzz
# targets share them) with line tables only, and the tests at -O0.
stage "normal build (g++)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCMAKE_CXX_COMPILER=g++
cmake --build build/test -j"$jobs"
ctest --test-dir build/test -j"$jobs" --timeout 600
if [[ -d ../shared/golden ]]; then
  python3 ../shared/golden/run.py --binary build/test/src/weather/weather
fi

# ---- the installed package ----
# build/test is installed as it is (no rebuild) into a temporary prefix. Then
# every consumer folder, tests/package/consumer and each examples/*/, is
# configured with nothing but CMAKE_PREFIX_PATH and built. A consumer folder
# holds a CMakeLists.txt that finds the engine with find_package(Tavrin) and
# builds one executable named after the folder, and either
#   transcript.txt  a session that tests/package/transcript.py plays against
#                   the executable (lines sent "> ", answers expected "< "), or
#   check.sh        a script run as `check.sh EXECUTABLE`, which fails (exit
#                   status other than 0) when the executable misbehaves.
# They are built with -Wall -Wextra -Wpedantic -Werror: code written the way
# the engine's headers and examples show must build without warnings (the
# engine's own headers come in as system headers). tests/package/consumer is
# also built with tavrin.pc alone, and examples/notes through a project that
# adds the source tree as a subdirectory, with the engine's defaults there:
# configuring that fails if anything looks for GTest or libcurl.
# docs/USING.md shows only code that the examples compile.
stage "installed package (g++)"
python3 examples/check_using.py
pkg=$root/build/package
rm -rf "$pkg"
cmake --install build/test --prefix "$pkg/prefix" >/dev/null
check_consumer() {  # check_consumer FOLDER EXECUTABLE
  if [[ -f $1/check.sh ]]; then
    bash "$1/check.sh" "$2"
  elif [[ -f $1/transcript.txt ]]; then
    python3 tests/package/transcript.py "$2" "$1/transcript.txt"
  else
    echo "$1: no check.sh or transcript.txt" >&2
    return 1
  fi
}
# A client example is checked against the installed weather server.
export TAVRIN_WEATHER=$pkg/prefix/bin/weather
consumers=(tests/package/consumer)
for dir in examples/*/; do
  if [[ -f $dir/CMakeLists.txt ]]; then consumers+=("${dir%/}"); fi
done
for dir in "${consumers[@]}"; do
  name=$(basename "$dir")
  echo "-- $dir against the installed package"
  cmake -S "$dir" -B "$pkg/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" -DCMAKE_PREFIX_PATH="$pkg/prefix" >/dev/null
  cmake --build "$pkg/$name" -j"$jobs"
  check_consumer "$dir" "$pkg/$name/$name"
done

echo "-- tests/package/consumer with tavrin.pc"
# shellcheck disable=SC2046 # the flags are words
g++ -std=c++20 -o "$pkg/consumer-pc" tests/package/consumer/consumer.cpp \
  $(PKG_CONFIG_PATH="$pkg/prefix/lib/pkgconfig" pkg-config --cflags --libs tavrin)
check_consumer tests/package/consumer "$pkg/consumer-pc"

echo "-- examples/notes with the engine as a subdirectory"
# No build type: unoptimised, which compiles fastest.
cmake -S tests/package/subdir -B "$pkg/subdir" -G Ninja -DCMAKE_CXX_COMPILER=g++ \
  -DTAVRIN_SOURCE_DIR="$root" -DCONSUMER_DIR="$root/examples/notes" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON --no-warn-unused-cli >/dev/null
cmake --build "$pkg/subdir" -j"$jobs"
check_consumer examples/notes "$pkg/subdir/consumer/notes"

echo "-- Debian packages"
(cd build/test && cpack -G DEB -B "$pkg/deb" >/dev/null)
dpkg-deb -c "$pkg"/deb/weather_*.deb | grep -q ' \./usr/bin/weather$'
dev_files=$(dpkg-deb -c "$pkg"/deb/libtavrin-dev_*.deb)
for f in include/tavrin/tavrin.h lib/libtavrin.a lib/cmake/Tavrin/TavrinConfig.cmake lib/pkgconfig/tavrin.pc; do
  grep -q " \./usr/$f\$" <<<"$dev_files" || { echo "libtavrin-dev lacks /usr/$f" >&2; exit 1; }
done
if grep -q 'include/weather' <<<"$dev_files"; then echo "libtavrin-dev ships the weather headers" >&2; exit 1; fi

# The examples are built here too, with clang, and their sessions run as
# tests under the sanitizers. So are the fuzz targets, which the fuzz stage
# runs: the layers are compiled once, with the sanitizers and the fuzzer's
# coverage instrumentation, at -O1.
stage "address and undefined-behaviour sanitizers (clang)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DTAVRIN_TESTS_CXX_FLAGS=-O0 \
  -DTAVRIN_SANITIZE=address,undefined -DTAVRIN_BUILD_EXAMPLES=ON -DTAVRIN_BUILD_FUZZ=ON
cmake --build build/asan -j"$jobs"
# Frames there are several times their usual size, so the tests that walk a
# recursive schema down to the validator's nesting bound get a larger stack.
ulimit -s 65536 2>/dev/null || true
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j"$jobs" --timeout 900

# Only the test binaries that hold concurrency tests are built here.
stage "thread sanitizer, concurrency tests (clang)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DTAVRIN_TESTS_CXX_FLAGS=-O0 -DTAVRIN_SANITIZE=thread
cmake --build build/tsan -j"$jobs" --target concurrency_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -L concurrency -j"$jobs" --timeout 900

# ---- fuzzing ----
# The libFuzzer targets of build/asan (built there at -O1 with the
# sanitizers), 30 seconds each, two at a time, each on a temporary copy of
# its committed corpus; a failing input is kept in build/asan/artifacts/<target>/.
stage "fuzz targets (clang, libFuzzer)"
scripts/fuzz.sh --tree build/asan --no-build --jobs 2 all 30
stage ""
