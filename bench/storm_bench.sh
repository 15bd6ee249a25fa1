#!/usr/bin/env bash
# Storm benchmark: the daemon fed a flood of reportable frames (OSPF hellos)
# from a pipe at fixed rates, with its live heap read every second from
# inside (heap_probe.c, the watchdog's own figure) and a local HTTP receiver
# counting the records posted and the withheld counts sent beside them.
#
# For each rate it reports the frames the stand-in capture tool got into the
# pipe (the daemon's back-pressure may hold it below the rate asked), the
# records received, the withheld counts, the peak live heap, and whether the
# daemon was still running. The build-time report budget is the bound the
# peak must stay under; the watchdog ends the daemon at 100,000,000 bytes.
#
# usage: bench/storm_bench.sh IXSENTRY_BINARY [SECONDS_PER_RATE] [RATES] [PAIRS]
#   defaults: 75 seconds (one minute's batch and its upload), rates
#   "10000 100000 1000000" frames per second, 1 source MAC (PAIRS MACs take
#   turns). Needs python3 and a C compiler.
set -euo pipefail

daemon=${1:?usage: bench/storm_bench.sh IXSENTRY_BINARY [SECONDS_PER_RATE] [RATES] [PAIRS]}
seconds=${2:-75}
rates=${3:-10000 100000 1000000}
pairs=${4:-1}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/storm-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  pkill -P $$ 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -shared -fPIC -o "$work/heap_probe.so" "$here/heap_probe.c" -lpthread
mkdir "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/ip"

cat >"$work/receiver.py" <<'EOF'
import http.server, sys, threading
lock = threading.Lock()
totals = {"records": 0, "withheld": 0, "posts": 0}
class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            if self.path == "/strayframes":
                totals["posts"] += 1
                totals["records"] += body.count(b'"SourceMAC"')
                totals["withheld"] += int(self.headers.get("X-Ixsentry-Withheld", "0"))
            with open(sys.argv[1], "w") as out:
                out.write("%d %d %d\n" % (totals["records"], totals["withheld"], totals["posts"]))
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
print(server.server_address[1], flush=True)
server.serve_forever()
EOF

printf '%-10s %12s %12s %12s %10s %16s %8s\n' rate sent_frames received withheld posts peak_live_heap alive
for rate in $rates; do
  run="$work/run-$rate"
  mkdir "$run"
  python3 "$work/receiver.py" "$run/received" >"$run/port" &
  receiver_pid=$!
  pids+=("$receiver_pid")
  for _ in $(seq 50); do [[ -s $run/port ]] && break; sleep 0.1; done
  port=$(cat "$run/port")

  cat >"$work/bin/tcpdump" <<EOF
#!/usr/bin/env python3
# Writes OSPF hellos from $pairs source MACs at $rate frames per second,
# in tenth-of-a-second chunks, and notes how many got into the pipe.
import struct, sys, time
out = sys.stdout.buffer
out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 262144, 1))
def frame(n):
    eth = bytes.fromhex("01005e000005") + bytes([2, 0, 0x5e, 0, (n >> 8) & 0xff, n & 0xff]) + b"\x08\x00"
    ip = bytes.fromhex("45c0003200000000015900000a000001e0000005")
    ospf = bytes.fromhex("0201001e0a000001000000000000000000000000ffffff00000a0201")
    return eth + ip + ospf
per_chunk = max(1, $rate // 10)
now = int(time.time())
records = [struct.pack("<IIII", now, 0, len(f), len(f)) + f for f in (frame(i % $pairs) for i in range(min(per_chunk, $pairs)))]
chunk = b"".join(records[i % len(records)] for i in range(per_chunk))
start = time.monotonic()
sent = 0
while time.monotonic() - start < $seconds:
    out.write(chunk)
    out.flush()
    sent += per_chunk
    with open("$run/sent", "w") as note:
        note.write("%d\n" % sent)
    time.sleep(max(0.0, start + sent / $rate - time.monotonic()))
time.sleep(3600)
EOF
  chmod +x "$work/bin/ip" "$work/bin/tcpdump"

  HEAP_PROBE_OUT="$run/heap" HEAP_PROBE_INTERVAL=1 LD_PRELOAD="$work/heap_probe.so" \
    PATH="$work/bin:/usr/bin:/bin" "$daemon" -interfaces storm0 \
    -http.endpoint "http://127.0.0.1:$port/strayframes" \
    -http.endpoint-unknown "http://127.0.0.1:$port/strayframes-unknown" 2>"$run/daemon.log" &
  daemon_pid=$!
  pids+=("$daemon_pid")
  sleep "$seconds"
  sleep 5
  alive=no
  kill -0 "$daemon_pid" 2>/dev/null && alive=yes
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  pkill -f "$work/bin/tcpdump" 2>/dev/null || true
  kill "$receiver_pid" 2>/dev/null || true
  read -r received withheld posts <"$run/received" 2>/dev/null || { received=0; withheld=0; posts=0; }
  peak=$(awk 'BEGIN {m = 0} $2 > m {m = $2} END {print m}' "$run/heap" 2>/dev/null || echo 0)
  printf '%-10s %12s %12s %12s %10s %16s %8s\n' "$rate" "$(cat "$run/sent" 2>/dev/null || echo 0)" \
    "$received" "$withheld" "$posts" "$peak" "$alive"
  grep -E 'Withheld|Dropped|RAM usage' "$run/daemon.log" | head -n 3 | sed 's/^/    /' || true
done
