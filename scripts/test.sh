#!/usr/bin/env bash
# Installs what is missing, builds ixsentry with its tests, benchmarks and
# fuzz replay programs, and runs every test. Tests that need root or network
# namespaces skip with a message where they cannot run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build="$root/build/test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
