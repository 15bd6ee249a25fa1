#!/usr/bin/env bash
# Times `ixsentry-quarantine --read` against `tcpdump -r FILE -w /dev/null`
# on the inspect benchmark's capture (tools/make_capture.py), every frame's
# source MAC made the member's here: then no frame stops at the
# source-MAC check and every one goes through the decoder, the rule table and
# all later checks, the slowest case. The goal is at most 1.5 times tcpdump's
# time.
#
# usage: bench/quarantine_vs_tcpdump.sh [BUILD_DIR]
#   BUILD_DIR  a Release build holding src/quarantine/ixsentry-quarantine
#              (default: build-release next to this repository's top)
# Environment: FRAMES (default 1000000), RUNS (default 5), KEEP_CAPTURE=1 to
# keep the generated capture.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
build="${1:-$top/build-release}"
quarantine="$build/src/quarantine/ixsentry-quarantine"
frames="${FRAMES:-1000000}"
runs="${RUNS:-5}"

[[ -x "$quarantine" ]] || { echo "no ixsentry-quarantine at $quarantine (build the Release target first)" >&2; exit 2; }
command -v tcpdump >/dev/null || { echo "tcpdump not found" >&2; exit 2; }

work="$(mktemp -d /tmp/quarantine-bench.XXXXXX)"
if [[ "${KEEP_CAPTURE:-0}" != 1 ]]; then trap 'rm -rf "$work"' EXIT; fi
capture="$work/mix.pcap"
python3 "$top/tools/make_capture.py" --frames "$frames" "$capture"
# Every frame from the member: its MAC written over each source MAC.
member_mac=02:00:5e:10:00:01
python3 - "$capture" "$member_mac" <<'PY'
import struct, sys
path, member = sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", ""))
data = bytearray(open(path, "rb").read())
at = 24
while at + 16 <= len(data):
    length = struct.unpack_from("<I", data, at + 8)[0]
    if length >= 14:
        data[at + 16 + 6:at + 16 + 12] = member
    at += 16 + length
open(path, "wb").write(data)
PY
echo "capture: $capture, $frames frames, $(stat -c %s "$capture") bytes, member MAC $member_mac"
check=("$quarantine" --read "$capture" --mac "$member_mac" --ipv4 206.223.115.78 --json /dev/null)

seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true  # the capture breaks checks: exit status 3 is expected
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"${check[@]}" >/dev/null || true
tcpdump -r "$capture" -w /dev/null 2>/dev/null

quarantine_times=() tcpdump_times=()
for ((i = 0; i < runs; i++)); do
  quarantine_times+=("$(seconds "${check[@]}")")
  tcpdump_times+=("$(seconds tcpdump -r "$capture" -w /dev/null)")
done

quarantine_median=$(printf '%s\n' "${quarantine_times[@]}" | median)
tcpdump_median=$(printf '%s\n' "${tcpdump_times[@]}" | median)
ratio=$(awk -v a="$quarantine_median" -v b="$tcpdump_median" 'BEGIN { printf "%.3f\n", a / b }')

echo "ixsentry-quarantine --read: ${quarantine_times[*]} s; median $quarantine_median s"
echo "tcpdump -r -w /dev/null:    ${tcpdump_times[*]} s; median $tcpdump_median s"
echo "ratio (quarantine / tcpdump): $ratio (goal: at most 1.5)"
awk -v r="$ratio" 'BEGIN { print (r <= 1.5 ? "goal met" : "goal missed") }'
