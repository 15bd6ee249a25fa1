#!/usr/bin/env bash
# Times `ixsentry-inspect --summary` against tcpdump reading the same capture
# with the daemon's capture filter (`tcpdump -r FILE -w /dev/null FILTER`):
# tcpdump only reads and filters, ixsentry-inspect decodes and classifies
# every frame. The goal is at most 1.5 times tcpdump's time.
#
# usage: bench/inspect_vs_tcpdump.sh [BUILD_DIR]
#   BUILD_DIR  a Release build holding src/inspect/ixsentry-inspect
#              (default: build-release next to this repository's top)
# Environment: FRAMES (default 1000000), RUNS (default 5), KEEP_CAPTURE=1 to
# keep the generated capture, EXPERIMENT_IPV4 / EXPERIMENT_IPV6 when the build
# uses other experiment hosts than the defaults.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
build="${1:-$top/build-release}"
inspect="$build/src/inspect/ixsentry-inspect"
frames="${FRAMES:-1000000}"
runs="${RUNS:-5}"
ipv4="${EXPERIMENT_IPV4:-198.51.100.42}"
ipv6="${EXPERIMENT_IPV6:-2001:db8:ee00::42}"
filter="((broadcast or multicast) and not arp and not icmp6[0]=135) or (host $ipv4 and icmp) or (host $ipv6 and icmp6)"

[[ -x "$inspect" ]] || { echo "no ixsentry-inspect at $inspect (build the Release target first)" >&2; exit 2; }
command -v tcpdump >/dev/null || { echo "tcpdump not found" >&2; exit 2; }

work="$(mktemp -d /tmp/inspect-bench.XXXXXX)"
if [[ "${KEEP_CAPTURE:-0}" != 1 ]]; then trap 'rm -rf "$work"' EXIT; fi
capture="$work/mix.pcap"
python3 "$top/tools/make_capture.py" --frames "$frames" \
  --experiment-ipv4 "$ipv4" --experiment-ipv6 "$ipv6" "$capture"
echo "capture: $capture, $frames frames, $(stat -c %s "$capture") bytes"

# Wall-clock seconds of one run, output discarded.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One untimed run each so that both read the file from the page cache.
"$inspect" --summary "$capture" >/dev/null
tcpdump -r "$capture" -w /dev/null "$filter" 2>/dev/null

inspect_times=() tcpdump_times=()
for ((i = 0; i < runs; i++)); do  # interleaved, so drift hits both alike
  inspect_times+=("$(seconds "$inspect" --summary "$capture")")
  tcpdump_times+=("$(seconds tcpdump -r "$capture" -w /dev/null "$filter")")
done

inspect_median=$(printf '%s\n' "${inspect_times[@]}" | median)
tcpdump_median=$(printf '%s\n' "${tcpdump_times[@]}" | median)
ratio=$(awk -v a="$inspect_median" -v b="$tcpdump_median" 'BEGIN { printf "%.3f\n", a / b }')

echo "ixsentry-inspect --summary: ${inspect_times[*]} s; median $inspect_median s"
echo "tcpdump -r -w /dev/null:    ${tcpdump_times[*]} s; median $tcpdump_median s"
echo "ratio (inspect / tcpdump):  $ratio (goal: at most 1.5)"
awk -v r="$ratio" 'BEGIN { print (r <= 1.5 ? "goal met" : "goal missed") }'
