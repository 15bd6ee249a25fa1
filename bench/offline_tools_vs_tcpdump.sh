#!/usr/bin/env bash
# Times the offline tools against tcpdump on the same generated captures of
# an exchange LAN's mix (tools/make_capture.py), once with small frames (76
# bytes on average, as the mix comes) and once with every frame padded to
# large ones:
#   ixsentry-inspect --summary FILE  against  tcpdump -r FILE -w /dev/null
#     with the daemon's capture filter: tcpdump only reads and filters,
#     ixsentry-inspect decodes and classifies every frame.
#   ixsentry-quarantine --read FILE  against  tcpdump -r FILE -w /dev/null,
#     on a copy of the capture whose every source MAC is the member's: then
#     no frame stops at the source-MAC check and every one goes through the
#     decoder, the rule table and all later checks, the slowest case.
# Runs are interleaved (tool, tcpdump, tool, ...) so that drift on a shared
# machine hits both alike; the medians and their ratios are printed with the
# goals (inspect at most 0.5 of tcpdump's time, quarantine at most 0.6).
#
# usage: bench/offline_tools_vs_tcpdump.sh [BUILD_DIR]
#   BUILD_DIR  a Release build holding src/inspect/ixsentry-inspect and
#              src/quarantine/ixsentry-quarantine
#              (default: build/release in this repository)
# Environment: FRAMES (default 1000000), RUNS (default 5), LARGE_FRAME
# (default 1400 bytes), KEEP_CAPTURE=1 to keep the generated captures,
# EXPERIMENT_IPV4 / EXPERIMENT_IPV6 when the build uses other experiment
# hosts than the defaults.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
build="${1:-$top/build/release}"
inspect="$build/src/inspect/ixsentry-inspect"
quarantine="$build/src/quarantine/ixsentry-quarantine"
frames="${FRAMES:-1000000}"
runs="${RUNS:-5}"
large="${LARGE_FRAME:-1400}"
ipv4="${EXPERIMENT_IPV4:-198.51.100.42}"
ipv6="${EXPERIMENT_IPV6:-2001:db8:ee00::42}"
filter="((broadcast or multicast) and not arp and not icmp6[0]=135) or (host $ipv4 and icmp) or (host $ipv6 and icmp6)"
member_mac=02:00:5e:10:00:01

for program in "$inspect" "$quarantine"; do
  [[ -x "$program" ]] || { echo "no $program (build the Release targets first)" >&2; exit 2; }
done
command -v tcpdump >/dev/null || { echo "tcpdump not found" >&2; exit 2; }

work="$(mktemp -d /tmp/offline-bench.XXXXXX)"
if [[ "${KEEP_CAPTURE:-0}" != 1 ]]; then trap 'rm -rf "$work"' EXIT; fi

# Wall-clock seconds of one run, output discarded; a failing exit status is
# expected (the captures break checks: 3 from the quarantine tool).
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# compare NAME GOAL TOOL-COMMAND... -- TCPDUMP-COMMAND...
compare() {
  local name=$1 goal=$2
  shift 2
  local tool=() reference=()
  while [[ $1 != -- ]]; do tool+=("$1"); shift; done
  shift
  reference=("$@")
  # One untimed run each so that both read the file from the page cache.
  "${tool[@]}" >/dev/null 2>&1 || true
  "${reference[@]}" >/dev/null 2>&1 || true
  local tool_times=() reference_times=() i
  for ((i = 0; i < runs; i++)); do
    tool_times+=("$(seconds "${tool[@]}")")
    reference_times+=("$(seconds "${reference[@]}")")
  done
  local tool_median reference_median ratio
  tool_median=$(printf '%s\n' "${tool_times[@]}" | median)
  reference_median=$(printf '%s\n' "${reference_times[@]}" | median)
  ratio=$(awk -v a="$tool_median" -v b="$reference_median" 'BEGIN { printf "%.3f\n", a / b }')
  printf '  %-28s %s s (median of %s)\n' "$name:" "$tool_median" "${tool_times[*]}"
  printf '  %-28s %s s (median of %s)\n' "tcpdump:" "$reference_median" "${reference_times[*]}"
  printf '  %-28s %s (goal: at most %s) %s\n' "ratio:" "$ratio" "$goal" \
    "$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r <= g ? "met" : "missed") }')"
}

for size in small large; do
  capture="$work/$size.pcap"
  pad=()
  if [[ $size == large ]]; then pad=(--pad-to "$large"); fi
  python3 "$top/tools/make_capture.py" --frames "$frames" "${pad[@]}" \
    --experiment-ipv4 "$ipv4" --experiment-ipv6 "$ipv6" "$capture"
  # The quarantine tool's copy: the member's MAC over every source MAC.
  python3 - "$capture" "$work/$size-member.pcap" "$member_mac" <<'PY'
import struct, sys
source, target, member = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3].replace(":", ""))
data = bytearray(open(source, "rb").read())
at = 24
while at + 16 <= len(data):
    length = struct.unpack_from("<I", data, at + 8)[0]
    if length >= 14:
        data[at + 16 + 6:at + 16 + 12] = member
    at += 16 + length
open(target, "wb").write(data)
PY
  echo "$size frames: $frames frames, $(stat -c %s "$capture") bytes"
  compare "ixsentry-inspect --summary" 0.5 "$inspect" --summary "$capture" \
    -- tcpdump -r "$capture" -w /dev/null "$filter"
  compare "ixsentry-quarantine --read" 0.6 \
    "$quarantine" --read "$work/$size-member.pcap" --mac "$member_mac" --ipv4 206.223.115.78 --json /dev/null \
    -- tcpdump -r "$work/$size-member.pcap" -w /dev/null
done
