#!/usr/bin/env bash
# check.sh UNITS: plays transcript.txt against the server twice. First as a
# host does, each line sent once the answers to the one before have come;
# then as a script piped in at once (`units < session.jsonl`): the server
# must write every answer of the transcript, in any order, and nothing else,
# and exit with status 0.
set -euo pipefail
here=$(dirname "$0")
transcript=$here/transcript.txt
python3 "$here/../../tests/package/transcript.py" "$1" "$transcript"

got=$(sed -n 's/^> //p' "$transcript" | "$1" | sort)
want=$(sed -n 's/^< //p' "$transcript" | sort)
if [[ $got != "$want" ]]; then
  echo "$transcript piped in: the answers differ (< want, > got):" >&2
  diff <(echo "$want") <(echo "$got") >&2 || true
  exit 1
fi
echo "$transcript piped in: ok"
