#!/usr/bin/env bash
# Installs what is missing, builds ixsentry, ixsentry-arpnd and
# ixsentry-receiver in release mode, starts the receiver on 127.0.0.1:9990
# (the daemon's default endpoints; SQLite database in data/ at the top of the
# checkout), then the address-resolution sensor and the daemon with the
# options given, e.g.:
#   scripts/run.sh -interfaces eth1
# The sensor watches the same interfaces as the daemon (its -interfaces, or
# the same auto-detection) and posts to the same receiver (the daemon's
# -http.endpoint with /neighbours in place of /strayframes).
# IXSENTRY_IXF=FILE|URL hands the IX-F member export to the receiver and to
# the sensor alike. Set IXSENTRY_NO_RECEIVER=1 to start no receiver (for
# endpoints elsewhere). Stopping the daemon stops the sensor and the receiver
# too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DIXSENTRY_WERROR=ON \
  -DIXSENTRY_BUILD_TESTS=OFF -DIXSENTRY_BUILD_BENCH=OFF -DIXSENTRY_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ixsentry ixsentry-arpnd ixsentry-receiver >&2

export_options=()
if [[ -n ${IXSENTRY_IXF:-} ]]; then export_options=(--ixf "$IXSENTRY_IXF"); fi

pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT

if [[ ${IXSENTRY_NO_RECEIVER:-0} != 1 ]]; then
  mkdir -p "$root/data"
  "$build/src/receiver/ixsentry-receiver" --db "$root/data/receiver.db" "${export_options[@]}" &
  receiver=$!
  pids+=("$receiver")
  # Give it a moment to bind, so the first uploads find it.
  for _ in $(seq 50); do
    kill -0 "$receiver" 2>/dev/null || { echo "ixsentry-receiver did not start" >&2; exit 1; }
    (exec 3<>/dev/tcp/127.0.0.1/9990) 2>/dev/null && break
    sleep 0.1
  done
fi

# The daemon's interfaces and endpoint, read from its options as it reads
# them (one or two dashes, the value next or after '=', the last one wins,
# parsing ends at the first non-option or "--").
interfaces=""
endpoint="http://127.0.0.1:9990/strayframes"
arguments=("$@")
for ((i = 0; i < ${#arguments[@]}; i++)); do
  argument=${arguments[i]}
  [[ $argument == -- || $argument != -* ]] && break
  name=${argument#-}
  name=${name#-}
  value=""
  if [[ $name == *=* ]]; then
    value=${name#*=}
    name=${name%%=*}
  elif [[ $name == interfaces || $name == http.endpoint || $name == http.endpoint-unknown ]]; then
    value=${arguments[i + 1]:-}
    i=$((i + 1))
  fi
  case $name in
    interfaces) interfaces=$value ;;
    http.endpoint) endpoint=$value ;;
  esac
done
sensor_options=(--endpoint "${endpoint%/strayframes}/neighbours" "${export_options[@]}")
if [[ -n $interfaces ]]; then sensor_options+=(--interfaces "$interfaces"); fi
"$build/src/arpnd/ixsentry-arpnd" "${sensor_options[@]}" &
pids+=($!)

"$build/src/daemon/ixsentry" "$@"
