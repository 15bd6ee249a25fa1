#!/usr/bin/env bash
# Live-heap soak: runs the daemon for a while on a steady stream of frames and
# reads its live heap (glibc's "in use bytes", the bytes held by live heap
# allocations, the same figure the watchdog measures) at fixed intervals.
#
# The capture tool is a stand-in that replays a generated capture at a fixed
# rate through the daemon's real pipe, reader, decoder, classifier, collector
# and uploads; a local HTTP receiver answers 200 to every upload. The heap is
# read from inside the daemon by a small preloaded probe (heap_probe.c).
#
# usage: bench/heap_soak.sh IXSENTRY_BINARY [SECONDS] [FRAMES_PER_SECOND]
#   defaults: 600 seconds, 2000 frames per second; INTERVAL (30) seconds
#   between readings. Needs python3 and a C compiler.
set -euo pipefail

daemon=${1:?usage: bench/heap_soak.sh IXSENTRY_BINARY [SECONDS] [FRAMES_PER_SECOND]}
seconds=${2:-600}
rate=${3:-2000}
interval=${INTERVAL:-30}
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

work=$(mktemp -d /tmp/heap-soak.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  pkill -P $$ 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$top/tools/make_capture.py" --frames 20000 "$work/mix.pcap" >/dev/null
cc -O2 -shared -fPIC -o "$work/heap_probe.so" "$here/heap_probe.c" -lpthread

mkdir "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/ip"
cat >"$work/bin/tcpdump" <<EOF
#!/usr/bin/env python3
# Replays $work/mix.pcap's records for $seconds seconds at $rate frames per second.
import struct, sys, time
data = open("$work/mix.pcap", "rb").read()
records, at = [], 24
while at < len(data):
    length = struct.unpack_from("<I", data, at + 8)[0]
    records.append(data[at:at + 16 + length])
    at += 16 + length
out = sys.stdout.buffer
out.write(data[:24])
start = time.monotonic()
sent = 0
while time.monotonic() - start < $seconds:
    batch = b"".join(records[(sent + i) % len(records)] for i in range($rate // 10))
    out.write(batch)
    out.flush()
    sent += $rate // 10
    time.sleep(max(0.0, start + sent / $rate - time.monotonic()))
time.sleep(3600)
EOF
chmod +x "$work/bin/ip" "$work/bin/tcpdump"

cat >"$work/receiver.py" <<'EOF'
import http.server, sys
class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
print(server.server_address[1], flush=True)
server.serve_forever()
EOF
python3 "$work/receiver.py" >"$work/port" &
pids+=($!)
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")

HEAP_PROBE_OUT="$work/heap" HEAP_PROBE_INTERVAL="$interval" LD_PRELOAD="$work/heap_probe.so" \
  PATH="$work/bin:/usr/bin:/bin" "$daemon" -interfaces soak0 \
  -http.endpoint "http://127.0.0.1:$port/strayframes" \
  -http.endpoint-unknown "http://127.0.0.1:$port/strayframes-unknown" 2>"$work/daemon.log" &
daemon_pid=$!
pids+=("$daemon_pid")

sleep "$seconds"
sleep 1
echo "seconds  live_heap_bytes"
awk '{printf "%7d  %15d\n", $1, $2}' "$work/heap"
echo "daemon RSS at the end: $(awk '/^VmRSS/ {print $2, $3}' "/proc/$daemon_pid/status")"
echo "daemon statistics lines (last 3):"
grep 'Identified' "$work/daemon.log" | tail -n 3
grep -c 'Uploaded' "$work/daemon.log" | sed 's/^/uploads logged: /'
