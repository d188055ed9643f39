#!/bin/sh
# bench/run.sh: build the server and the benchmarks in release mode and run
# every measurement of bench/README.md, each the way its table says.
#
#   bench/run.sh TOOLS [OUT]
#
# TOOLS is the directory of the reference tools: rpcbench.py (the stdio
# driver), sol/ (the reference responder, built with its build.sh) and ajv/
# (the JSON Schema peer, installed with npm ci). OUT (default
# build/bench-ref) receives the built reference, the installed peer and one
# folder of results per run; nothing is written into TOOLS.
#
# Settings, from the environment:
#   BUILD    the build directory (default build/bench-release)
#   ROUNDS   rounds per rpcbench scenario (default 5, at least 3)
#   ONLY     a space-separated subset of: micro ajv startup pipelined
#            lockstep tools alerts load rig (default: all of them)
#   RIG_CONCURRENCY  the load rig's wave sizes (default "200 1000 3000 10000")
#   RIG_WAITING      calls waiting on a silent service behind which the rig
#                    times pings (default 2000)
#   RIG_ROUNDS       the rig's rounds per figure (default 3)
#   RIG_TIMEOUT      seconds the rig waits for one wave before it gives the
#                    round up (default 120)
#
# Needs cmake, ninja, g++, python3, node and npm, and Debian's
# libsimdjson-dev for the reference responder. The machine should be as
# quiet as it can be: every figure is a median over rounds, and the ratios
# against the reference are taken round by round.
set -eu

if [ $# -lt 1 ]; then
  sed -n '2,/^set -eu/p' "$0" | sed 's/^# \{0,1\}//; /^set -eu/d'
  exit 2
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TOOLS=$(cd "$1" && pwd)
OUT=${2:-$ROOT/build/bench-ref}
BUILD=${BUILD:-$ROOT/build/bench-release}
ROUNDS=${ROUNDS:-5}
ONLY=${ONLY:-micro ajv startup pipelined lockstep tools alerts load rig}
RIG_CONCURRENCY=${RIG_CONCURRENCY:-200 1000 3000 10000}
RIG_WAITING=${RIG_WAITING:-2000}
RIG_ROUNDS=${RIG_ROUNDS:-3}
RIG_TIMEOUT=${RIG_TIMEOUT:-120}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
RESULTS=$OUT/results-$(date +%Y%m%d-%H%M%S)
mkdir -p "$RESULTS"

want() { case " $ONLY " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
say() { printf '\n== %s\n' "$*"; }

say "building (release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target weather weather_bench weather_stdio_load weather_load_rig
WEATHER=$BUILD/src/weather/weather

SOL=$OUT/sol
needs_sol() { want startup || want pipelined || want lockstep || want load; }
if needs_sol && { [ ! -x "$SOL" ] || [ "$TOOLS/sol/sol.cpp" -nt "$SOL" ]; }; then
  say "building the reference responder"
  sh "$TOOLS/sol/build.sh" "$SOL"
fi

RPC="python3 $TOOLS/rpcbench.py"
rpc() {  # rpc NAME ARGS...: one rpcbench run, its output kept
  name=$1
  shift
  say "rpcbench $name: $*"
  $RPC --rounds "$ROUNDS" --json "$RESULTS/$name.json" "$@" | tee "$RESULTS/$name.txt"
}

if want micro; then
  say "micro-benchmarks (medians of 5 repetitions)"
  "$BUILD/bench/weather_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$RESULTS/micro.json" --benchmark_out_format=json | tee "$RESULTS/micro.txt"
fi

if want ajv; then
  if [ ! -d "$OUT/ajv/node_modules" ]; then
    say "installing the schema peer"
    mkdir -p "$OUT/ajv"
    cp "$TOOLS/ajv/package.json" "$TOOLS/ajv/package-lock.json" "$TOOLS/ajv/"*.mjs "$OUT/ajv/"
    (cd "$OUT/ajv" && npm ci --no-audit --no-fund)
  fi
  say "schema peer: validations per second, 3 runs"
  for i in 1 2 3; do node "$OUT/ajv/bench.mjs" 2; done | tee "$RESULTS/ajv.txt"
fi

want startup && rpc startup --binary "$WEATHER" --vs "$SOL" --scenario startup --n 40
want pipelined && rpc ping-pipelined --binary "$WEATHER" --vs "$SOL" --scenario ping-pipelined --n 500000
want lockstep && rpc ping-lockstep --binary "$WEATHER" --vs "$SOL" --scenario ping-lockstep --n 20000
want tools && rpc toolscall-concurrent --binary "$WEATHER" --scenario toolscall-concurrent --concurrency 200 --n 3
want alerts && rpc alerts-large --binary "$WEATHER" --scenario alerts-large --n 5

if want load; then
  say "stdio load driver (C++), weather then the reference"
  for mode in pipelined lockstep; do
    for bin in "$WEATHER" "$SOL"; do
      "$BUILD/bench/weather_stdio_load" --mode "$mode" "$bin" | tee -a "$RESULTS/load.txt"
    done
  done
  "$BUILD/bench/weather_stdio_load" --mode list "$WEATHER" | tee -a "$RESULTS/load.txt"
fi

if want rig; then
  # A round that runs out of time is reported and the next size runs on.
  say "load rig: waves of concurrent get_forecast calls against a 200 ms service"
  for c in $RIG_CONCURRENCY; do
    "$BUILD/bench/weather_load_rig" --concurrency "$c" --waves 3 --rounds "$RIG_ROUNDS" --timeout "$RIG_TIMEOUT" \
      "$WEATHER" | tee -a "$RESULTS/rig.txt"
  done
  say "load rig: pings behind $RIG_WAITING calls waiting on a silent service"
  "$BUILD/bench/weather_load_rig" --waves 0 --waiting "$RIG_WAITING" --samples 3 --rounds "$RIG_ROUNDS" \
    --timeout "$RIG_TIMEOUT" "$WEATHER" | tee -a "$RESULTS/rig.txt"
fi

say "summary (results in $RESULTS)"
for f in "$RESULTS"/*.txt; do
  case $f in *micro.txt | *ajv.txt | *load.txt | *rig.txt) continue ;; esac
  tail -n 1 "$f"
done
[ -f "$RESULTS/rig.txt" ] && grep '^rig ' "$RESULTS/rig.txt" || true
[ -f "$RESULTS/ajv.txt" ] && grep 'validations/s' "$RESULTS/ajv.txt" | sed 's/^/ajv /'
[ -f "$RESULTS/micro.txt" ] && grep -E 'ValidateForecastOutput_median' "$RESULTS/micro.txt"
exit 0
