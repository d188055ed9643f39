#!/usr/bin/env bash
# check.sh CLIENT: runs the client against the weather server named by
# TAVRIN_WEATHER (else `weather` on PATH), with the weather service out of
# reach (a proxy on a closed port): both tools are listed, and the forecast
# call comes back as the tool's own error result, exit status 1.
set -uo pipefail
weather=${TAVRIN_WEATHER:-$(command -v weather || true)}
if [[ -z $weather ]]; then
  echo "check.sh: no weather server (set TAVRIN_WEATHER)" >&2
  exit 1
fi
out=$(env -u HTTP_PROXY -u http_proxy -u NO_PROXY -u no_proxy HTTPS_PROXY=http://127.0.0.1:9 "$1" "$weather" 2>&1)
status=$?
want_lines=(
  "get_forecast: Get weather forecast for a location"
  "get_alerts: Get weather alerts for a US state"
  "Unable to fetch"
)
for want in "${want_lines[@]}"; do
  if ! grep -qiF "$want" <<<"$out"; then
    printf 'client: expected %q in its output:\n%s\n' "$want" "$out" >&2
    exit 1
  fi
done
if [[ $status != 1 ]]; then
  echo "client: exit status $status, want 1 (the tool reported an error)" >&2
  exit 1
fi
echo "client against $weather: ok"
