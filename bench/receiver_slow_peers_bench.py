#!/usr/bin/env python3
"""Latency of a daemon's POST while slow peers hold connections open: the
built ixsentry-receiver on loopback over SQLite, with 0, 200 and 1,000
connections that send a request header a byte a second (from allowed
addresses 127.0.1.1, 127.0.1.2, ..., at most 100 each), and POSTs of
20-record batches one after another for a few seconds. Prints p50 and p99
per case; a POST that gets no answer within 30 s counts as 30 s.

    receiver_slow_peers_bench.py BUILT-IXSENTRY-RECEIVER [SLOW-COUNTS...]
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "receiver", "drill"))
from hostile_load import Receiver, SlowHeaders, daemon_batch  # noqa: E402

POST_SECONDS = 5.0
POST_TIMEOUT = 30.0


def measure(binary, slow_count):
    receiver = Receiver(binary, allow_from="127.0.0.0/8")
    slow = []
    try:
        for first in range(0, slow_count, 100):
            source = "127.0.1.%d" % (first // 100 + 1)
            slow.append(SlowHeaders(receiver.port, min(100, slow_count - first), source=source))
        held = sum(s.open_count() for s in slow)
        latencies = []
        failed = 0
        started = time.monotonic()
        number = 0
        while time.monotonic() - started < POST_SECONDS:
            number += 1
            try:
                status, seconds = receiver.post("/strayframes", daemon_batch(1, number), timeout=POST_TIMEOUT)
                if status != 200:
                    failed += 1
            except OSError:
                failed += 1
                seconds = POST_TIMEOUT
            latencies.append(seconds)
    finally:
        for s in slow:
            s.close()
        receiver.stop()
    latencies.sort()
    print("%5d slow connections (%d held open): %4d POSTs, p50 %7.1f ms, p99 %7.1f ms, %d failed" % (
        slow_count, held, len(latencies), 1000 * latencies[len(latencies) // 2],
        1000 * latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))], failed))


def main():
    counts = [int(c) for c in sys.argv[2:]] or [0, 200, 1000]
    for count in counts:
        measure(sys.argv[1], count)


if __name__ == "__main__":
    main()
