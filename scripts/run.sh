#!/usr/bin/env bash
# Installs what is missing, builds ixsentry in release mode and starts the
# daemon with the options given, e.g.:
#   scripts/run.sh -interfaces eth1 -http.endpoint https://collector.example/strayframes
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DIXSENTRY_BUILD_TESTS=OFF -DIXSENTRY_BUILD_BENCH=OFF -DIXSENTRY_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ixsentry >&2

exec "$build/src/ixsentry" "$@"
