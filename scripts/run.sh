#!/usr/bin/env bash
# Installs what is missing, builds ixsentry and ixsentry-receiver in release
# mode, starts the receiver on 127.0.0.1:9990 (the daemon's default endpoints;
# SQLite database in data/ at the top of the checkout) and then the daemon
# with the options given, e.g.:
#   scripts/run.sh -interfaces eth1
# Set IXSENTRY_NO_RECEIVER=1 to start only the daemon (for endpoints
# elsewhere). Stopping the daemon stops the receiver too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DIXSENTRY_WERROR=ON \
  -DIXSENTRY_BUILD_TESTS=OFF -DIXSENTRY_BUILD_BENCH=OFF -DIXSENTRY_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ixsentry ixsentry-receiver >&2

if [[ ${IXSENTRY_NO_RECEIVER:-0} != 1 ]]; then
  mkdir -p "$root/data"
  "$build/src/receiver/ixsentry-receiver" --db "$root/data/receiver.db" &
  receiver=$!
  trap 'kill "$receiver" 2>/dev/null || true' EXIT
  # Give it a moment to bind, so the daemon's first upload finds it.
  for _ in $(seq 50); do
    kill -0 "$receiver" 2>/dev/null || { echo "ixsentry-receiver did not start" >&2; exit 1; }
    (exec 3<>/dev/tcp/127.0.0.1/9990) 2>/dev/null && break
    sleep 0.1
  done
fi

"$build/src/daemon/ixsentry" "$@"
