#!/usr/bin/env bash
# soak.sh: a long run of the weather executable under a steady stream of
# requests (a million pings by default), with its memory and threads sampled
# from /proc while it runs. Not part of the test suite: run it by hand.
#
#   bench/soak.sh [path/to/weather]
#
# The executable defaults to build/dev/src/weather/weather. Settings, from the
# environment:
#   SOAK_REQUESTS    requests to send (default 1000000)
#   SOAK_METHOD      the method of every request (default ping; prompts/list,
#                    say, is answered by a task of its own instead of inline)
#   SOAK_INTERVAL    seconds between samples (default 0.2)
#   SOAK_MAX_GROWTH  resident memory, in KiB, that the second half of the run
#                    may add to the first (default 16384)
#   SOAK_SETTLE      seconds the thread count may take to fall back to what it
#                    was after the handshake, once every answer is in (default
#                    40: idle pool threads are kept for 30 seconds)
#
# It fails (status 1) when an answer is missing, repeated or malformed, when
# memory grows by more than SOAK_MAX_GROWTH in the second half, when threads
# are left over, or when the program does not exit with status 0 and nothing
# on standard error once its input ends.
#
# Under LeakSanitizer: build with clang and AddressSanitizer, then run the
# soak on that build with leak detection on; leaks make the program exit
# with status 23 and a report on standard error, which fails the soak:
#
#   cmake -S . -B build/asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
#         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_SANITIZE=address,undefined
#   cmake --build build/asan --target weather
#   ASAN_OPTIONS=detect_leaks=1:exitcode=23:quarantine_size_mb=16 \
#       bench/soak.sh build/asan/src/weather/weather
#
# (AddressSanitizer's quarantine holds on to freed memory, 256 MiB of it by
# default, which would show as growth: keep it small.)
set -euo pipefail

binary=${1:-build/dev/src/weather/weather}
requests=${SOAK_REQUESTS:-1000000}
method=${SOAK_METHOD:-ping}
interval=${SOAK_INTERVAL:-0.2}
max_growth=${SOAK_MAX_GROWTH:-16384}
settle=${SOAK_SETTLE:-40}

if [[ ! -x $binary ]]; then
  echo "soak: no executable at $binary (build the weather target first)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/weather-soak.XXXXXX")
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/in" "$work/out"
"$binary" <"$work/in" >"$work/out" 2>"$work/stderr" &
pid=$!
exec 3>"$work/in" 4<"$work/out"

# status KEY: a value of the program's /proc status (kB for memory).
status() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0; }

printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"soak","version":"1"}}}' >&3
IFS= read -r -t 30 answer <&4 || { echo "soak: no answer to initialize" >&2; exit 1; }
printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}' >&3
base_threads=$(status Threads)
echo "soak: $requests x $method through $binary (pid $pid, $base_threads threads after the handshake)"

# The writer: every request on its own line, ids 1..requests.
awk -v n="$requests" -v m="$method" 'BEGIN {
  for (i = 1; i <= n; i++) printf "{\"jsonrpc\":\"2.0\",\"id\":%d,\"method\":\"%s\"}\n", i, m
}' >&3 &
writer=$!

# The reader: checks every answer, counts them, and marks progress. mawk
# waits for a full buffer before it looks at piped input unless told not to.
stream_awk=(awk)
if awk -W version 2>&1 | grep -q mawk; then stream_awk=(awk -W interactive); fi
"${stream_awk[@]}" -v n="$requests" -v progress="$work/progress" '
  {
    if (match($0, /^\{"jsonrpc":"2\.0","id":[0-9]+,"result":/) && substr($0, length($0)) == "}") {
      id = substr($0, 23) + 0
      if (id < 1 || id > n) bad++
      else if (seen[id]++) repeated++
      else got++
    } else {
      bad++
      if (bad <= 3) print "soak: unexpected line: " substr($0, 1, 200) > "/dev/stderr"
    }
    if ((got + bad + repeated) % 10000 == 0) { print got > progress; close(progress) }
    if (got + bad + repeated == n) exit
  }
  END {
    print got > progress; close(progress)
    printf "soak: %d answers, %d repeated, %d malformed, %d missing\n", got, repeated, bad, n - got
    exit (got == n && bad == 0 && repeated == 0) ? 0 : 1
  }' <&4 &
reader=$!

# The sampler, until every answer is in.
# elapsed: seconds since the load started, to a tenth.
start=${EPOCHREALTIME/[.,]/}
elapsed() { local now=${EPOCHREALTIME/[.,]/}; printf '%d.%d' $(((now - start) / 1000000)) $(((now - start) / 100000 % 10)); }
half_rss=
peak_threads=0
got=0
echo "   secs   answers    VmRSS kB    VmHWM kB  threads"
while kill -0 "$reader" 2>/dev/null; do
  sleep "$interval"
  # The reader rewrites the file: an empty read keeps the last count.
  count=$(cat "$work/progress" 2>/dev/null || true)
  [[ -n $count ]] && got=$count
  rss=$(status VmRSS)
  threads=$(status Threads)
  ((threads > peak_threads)) && peak_threads=$threads
  [[ -z $half_rss ]] && ((got * 2 >= requests)) && half_rss=$rss
  printf '%7s %9d %11d %11d %8d\n' "$(elapsed)" "$got" "$rss" "$(status VmHWM)" "$threads"
done

failed=0
wait "$reader" || failed=1
wait "$writer" || true
end_rss=$(status VmRSS)
micros=$((${EPOCHREALTIME/[.,]/} - start))
echo "soak: $(elapsed) s, about $((requests * 1000000 / (micros > 0 ? micros : 1))) requests/s;" \
  "peak $peak_threads threads, VmHWM $(status VmHWM) kB"

growth=$((end_rss - ${half_rss:-$end_rss}))
echo "soak: resident memory at half-way ${half_rss:-?} kB, at the end $end_rss kB (growth $growth kB)"
if ((growth > max_growth)); then
  echo "soak: FAIL: memory grew by $growth kB in the second half (allowed $max_growth)" >&2
  failed=1
fi

# Threads started for the load must be gone once it is over.
threads=$(status Threads)
waited=0
while ((threads > base_threads && waited < settle)); do
  sleep 1
  waited=$((waited + 1))
  threads=$(status Threads)
done
echo "soak: $threads threads after the load (${waited} s), $base_threads after the handshake"
if ((threads > base_threads)); then
  echo "soak: FAIL: $((threads - base_threads)) threads left over" >&2
  failed=1
fi

# End of input: a clean exit with nothing on standard error.
exec 3>&-
rest=$(cat <&4)
exec 4<&-
code=0
wait "$pid" || code=$?
pid=
if [[ -n $rest ]]; then
  echo "soak: FAIL: output after the last answer: ${rest:0:200}" >&2
  failed=1
fi
if ((code != 0)) || [[ -s $work/stderr ]]; then
  echo "soak: FAIL: exit status $code; standard error:" >&2
  head -c 4000 "$work/stderr" >&2
  failed=1
fi
if ((failed)); then
  echo "soak: FAILED" >&2
  exit 1
fi
echo "soak: passed"
