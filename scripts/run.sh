#!/usr/bin/env bash
# Builds the server and runs it on this terminal's standard input and output.
# Everything but the server's own protocol output goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >&2
cmake --build build/release --target weather >&2
exec build/release/src/weather/weather "$@"
