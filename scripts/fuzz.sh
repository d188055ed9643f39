#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, build/fuzz) and runs them.
#
#   scripts/fuzz.sh TARGET [SECONDS]   run one target (default 30 seconds)
#   scripts/fuzz.sh all [SECONDS]      run every target, two at a time
#   scripts/fuzz.sh --list             name the targets
#
# Options (before the target):
#   --jobs N   targets run at the same time with "all" (default 2)
#   --keep     grow a working corpus in build/fuzz/corpus/TARGET across runs
#              (seeded from fuzz/corpus/TARGET) instead of a fresh temporary
#              copy; new inputs never go into the committed corpus
#   --no-build skip the build step
#   --opt N    optimisation level of the build (default 1; 0 builds in about
#              half the time and runs slower, which suits short runs)
#
# A crash, leak, timeout or out-of-memory stops the target; its input is kept
# in build/fuzz/artifacts/TARGET/ and the script exits non-zero. Replay one
# with: build/fuzz/fuzz/fuzz_TARGET build/fuzz/artifacts/TARGET/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
jobs=2
keep=0
do_build=1
opt=1
while (($#)); do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --no-build) do_build=0; shift ;;
    --opt) opt="$2"; shift 2 ;;
    --list)
      sed -n 's/^weather_fuzzer(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt
      exit 0 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
if (($# < 1)); then
  echo "usage: scripts/fuzz.sh [--jobs N] [--keep] [--no-build] [--opt N] TARGET|all [SECONDS]" >&2
  exit 2
fi
which="$1"
seconds="${2:-30}"

mapfile -t all_targets < <(sed -n 's/^weather_fuzzer(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt)
if [[ "$which" == all ]]; then
  targets=("${all_targets[@]}")
else
  which="${which#fuzz_}"
  if [[ ! " ${all_targets[*]} " =~ " $which " ]]; then
    echo "unknown target '$which'; targets: ${all_targets[*]}" >&2
    exit 2
  fi
  targets=("$which")
fi

if ((do_build)); then
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O$opt -gline-tables-only" -DTAVRIN_SANITIZE= \
    -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_FUZZ=ON >/dev/null
  build_targets=()
  for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
  cmake --build "$build" -j"${TAVRIN_JOBS:-$(nproc)}" --target "${build_targets[@]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/weather-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Each input gets at most 25 seconds and the process 2.5 GB; slower or larger
# counts as a failure. Leaks are failures too.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# run_one TARGET: fuzz one target; prints one summary line, the log's tail on failure.
run_one() {
  local t="$1" corpus artifacts log rc=0
  if ((keep)); then
    corpus="$build/corpus/$t"
  else
    corpus="$work/corpus/$t"
  fi
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  artifacts="$build/artifacts/$t"
  mkdir -p "$artifacts"
  log="$work/$t.log"
  local dict=()
  if [[ -f fuzz/dict/$t.dict ]]; then dict=(-dict="fuzz/dict/$t.dict"); fi
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -max_len=8192 \
    -print_final_stats=1 "${dict[@]}" -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || rc=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if ((rc == 0)); then
    echo "fuzz $t: ok, ${runs:-?} runs in ${seconds}s"
  else
    echo "fuzz $t: FAILED (exit $rc); input kept in $artifacts/" >&2
    grep -v '^#[0-9]' "$log" | tail -n 60 >&2
  fi
  return "$rc"
}

failed=0
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
