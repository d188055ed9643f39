#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs them.
#
#   scripts/fuzz.sh TARGET [SECONDS]   run one target (default 30 seconds);
#                                      TARGET,TARGET... runs several
#   scripts/fuzz.sh all [SECONDS]      run every target, two at a time
#   scripts/fuzz.sh --list             name the targets
#   scripts/fuzz.sh --campaign all SECONDS
#                                      grow the committed corpus (see below)
#
# Options (before the target):
#   --jobs N     targets run at the same time with "all" (default 2)
#   --keep       grow a working corpus in BUILD/corpus/TARGET across runs
#                (seeded from fuzz/corpus/TARGET) instead of a fresh temporary
#                copy; new inputs never go into the committed corpus
#   --no-build   skip the build step
#   --opt N      optimisation level of build/fuzz (default 1)
#   --tree DIR   use the build tree DIR, configured already with
#                -DTAVRIN_BUILD_FUZZ=ON (CI's sanitizer tree), instead of
#                configuring build/fuzz; the targets are built there
#   --campaign   for each target: WORKERS processes fuzz one working corpus
#                (BUILD/campaign/TARGET, seeded from fuzz/corpus/TARGET) for
#                SECONDS or until they have made --runs executions in all,
#                then what reached new code is merged into fuzz/corpus/TARGET
#                (libFuzzer's -merge=1, which keeps the smallest inputs that
#                add coverage); prints each target's executions per second
#                per worker and its coverage before and after
#   --workers N  processes per target in a campaign (default 2)
#   --runs N     executions per target after which a campaign stops it
#                (default 10000000)
#
# A crash, leak, timeout or out-of-memory stops the target; its input is kept
# in BUILD/artifacts/TARGET/ and the script exits non-zero. Replay one with:
# BUILD/fuzz/fuzz_TARGET BUILD/artifacts/TARGET/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
tree=""
jobs=2
keep=0
do_build=1
opt=1
campaign=0
workers=2
campaign_runs=10000000
while (($#)); do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --no-build) do_build=0; shift ;;
    --opt) opt="$2"; shift 2 ;;
    --tree) tree="$2"; build="$2"; shift 2 ;;
    --campaign) campaign=1; shift ;;
    --workers) workers="$2"; shift 2 ;;
    --runs) campaign_runs="$2"; shift 2 ;;
    --list)
      sed -n 's/^weather_fuzzer(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt
      exit 0 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) break ;;
  esac
done
if (($# < 1)); then
  echo "usage: scripts/fuzz.sh [--jobs N] [--keep] [--no-build] [--opt N] [--tree DIR]" \
       "[--campaign [--workers N] [--runs N]] TARGET[,TARGET...]|all [SECONDS]" >&2
  exit 2
fi
which="$1"
seconds="${2:-30}"

mapfile -t all_targets < <(sed -n 's/^weather_fuzzer(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt)
if [[ "$which" == all ]]; then
  targets=("${all_targets[@]}")
else
  IFS=, read -ra targets <<<"$which"
  for i in "${!targets[@]}"; do
    targets[$i]="${targets[$i]#fuzz_}"
    if [[ ! " ${all_targets[*]} " =~ " ${targets[$i]} " ]]; then
      echo "unknown target '${targets[$i]}'; targets: ${all_targets[*]}" >&2
      exit 2
    fi
  done
fi

if ((do_build)); then
  if [[ -z $tree ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O$opt -gline-tables-only" -DTAVRIN_SANITIZE= \
      -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_FUZZ=ON >/dev/null
  elif ! grep -q '^TAVRIN_BUILD_FUZZ:BOOL=ON$' "$tree/CMakeCache.txt" 2>/dev/null; then
    echo "$tree is not a build tree configured with -DTAVRIN_BUILD_FUZZ=ON" >&2
    exit 2
  fi
  build_targets=()
  for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
  cmake --build "$build" -j"${TAVRIN_JOBS:-$(nproc)}" --target "${build_targets[@]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/weather-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The sanitizers and the coverage counters grow stack frames several fold:
# the validator's walk down to its nesting bound (a schema that refers to
# itself) takes about 10 MB under them, less than 1 MB without.
ulimit -s 65536 2>/dev/null || ulimit -s unlimited 2>/dev/null || true

# Each input gets at most 25 seconds and the process 2.5 GB; slower or larger
# counts as a failure. Leaks are failures too.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# flags TARGET: the libFuzzer flags of every run of TARGET, one per line:
# the limits, its dictionary (fuzz/dict/TARGET.dict) and its own options
# (fuzz/options/TARGET.options: one flag per line, # starts a comment).
flags() {
  local t="$1"
  printf '%s\n' -timeout=25 -rss_limit_mb=2560 -max_len=8192
  if [[ -f fuzz/dict/$t.dict ]]; then echo "-dict=fuzz/dict/$t.dict"; fi
  if [[ -f fuzz/options/$t.options ]]; then sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "fuzz/options/$t.options"; fi
}

# coverage TARGET DIR: the coverage (libFuzzer's cov: figure) of the inputs in DIR.
coverage() {
  local flags_list
  mapfile -t flags_list < <(flags "$1")
  "$build/fuzz/fuzz_$1" -runs=0 "${flags_list[@]}" "$2" 2>&1 |
    sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p'
}

# run_one TARGET: fuzz one target; prints one summary line, the log's tail on failure.
run_one() {
  local t="$1" corpus artifacts log rc=0 flags_list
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
  mapfile -t flags_list < <(flags "$t")
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 "${flags_list[@]}" \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || rc=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if ((rc == 0)); then
    echo "fuzz $t: ok, ${runs:-?} runs in ${seconds}s"
  else
    echo "fuzz $t: FAILED (exit $rc); input kept in $artifacts/" >&2
    grep -v '^#[0-9]' "$log" | tail -n 60 >&2
  fi
  return "$rc"
}

# campaign_one TARGET: a campaign for one target (see --campaign above).
campaign_one() {
  local t="$1" corpus artifacts rc=0 flags_list before after runs=0 n i
  corpus="$build/campaign/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts" fuzz/corpus/"$t"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  mapfile -t flags_list < <(flags "$t")
  before=$(coverage "$t" fuzz/corpus/"$t")
  # The workers share the working corpus: each takes up what the others
  # add to it (libFuzzer reloads it every second).
  local pids=()
  for ((i = 0; i < workers; i++)); do
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -runs=$(((campaign_runs + workers - 1) / workers)) \
      -print_final_stats=1 "${flags_list[@]}" -artifact_prefix="$artifacts/" "$corpus" \
      >"$work/$t.$i.log" 2>&1 &
    pids+=("$!")
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      rc=1
      echo "campaign $t: worker $i FAILED; input kept in $artifacts/" >&2
      grep -v '^#[0-9]' "$work/$t.$i.log" | tail -n 60 >&2
    fi
    # A worker that failed prints its statistics twice; the last count holds.
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.$i.log" | tail -n 1)
    runs=$((runs + ${n:-0}))
  done
  # What any worker found that reaches new code (edges; hit counts are left
  # to the next run to find again, which keeps the corpus small) goes into
  # the committed corpus, named by content; nothing already there is removed.
  "$build/fuzz/fuzz_$t" -merge=1 -use_counters=0 "${flags_list[@]}" fuzz/corpus/"$t" "$corpus" \
    >"$work/$t.merge.log" 2>&1 || {
    rc=1
    echo "campaign $t: merge FAILED" >&2
    tail -n 30 "$work/$t.merge.log" >&2
  }
  after=$(coverage "$t" fuzz/corpus/"$t")
  local rate
  rate=$(cat "$work/$t".[0-9]*.log | awk '/^stat::average_exec_per_sec:/ { s += $2; n++ } END { print n ? int(s / n) : 0 }')
  echo "campaign $t: ${runs} runs by ${workers} workers, ${rate} per second per worker;" \
       "cov ${before:-?} -> ${after:-?}; corpus $(find fuzz/corpus/"$t" -type f | wc -l) files," \
       "$(cat fuzz/corpus/"$t"/* | wc -c) bytes"
  return "$rc"
}

each=run_one
if ((campaign)); then each=campaign_one; fi
failed=0
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  "$each" "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
