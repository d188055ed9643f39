#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build (g++), the tests under
# AddressSanitizer and UndefinedBehaviorSanitizer (clang), and the
# concurrency tests under ThreadSanitizer (clang).
set -euo pipefail
cd "$(dirname "$0")/.."
TAVRIN_SANITIZERS=1 scripts/setup.sh
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== normal build (g++)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++
cmake --build build/test -j"$jobs"
ctest --test-dir build/test -j"$jobs" --timeout 600

echo "== address and undefined-behaviour sanitizers (clang)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTAVRIN_SANITIZE=address,undefined
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j"$jobs" --timeout 900

echo "== thread sanitizer, concurrency tests (clang)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTAVRIN_SANITIZE=thread
cmake --build build/tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -L concurrency -j"$jobs" --timeout 900

# ---- fuzzing ----
# The libFuzzer targets (clang, build/fuzz, built at -O0 to keep the step
# short), 30 seconds each, two at a time, each on a temporary copy of its
# seed corpus; a failing input is kept in build/fuzz/artifacts/<target>/.
echo "== fuzz targets (clang, libFuzzer)"
scripts/fuzz.sh --opt 0 --jobs 2 all 30
