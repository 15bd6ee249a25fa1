#!/usr/bin/env python3
"""The receiver's memory under the largest uploads: the built
ixsentry-receiver on loopback over SQLite, and rounds of 8 distinct pcap
files of unknown samples posted at once, each as large as an upload may be
(255 records of 262,144 bytes, just under the 64 MiB --max-body), so that
half of them fill the body budget and the rest are turned away busy. Prints,
after each round, the statuses, the receiver's peak RSS so far (VmHWM) and
its RSS two seconds after the round (VmRSS), from /proc.

    receiver_memory_bench.py BUILT-IXSENTRY-RECEIVER [ROUNDS]
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "receiver", "drill"))
from hostile_load import Receiver, largest_pcap, post_together  # noqa: E402

PARALLEL = 8
REST_SECONDS = 2.0


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    receiver = Receiver(binary)
    try:
        print("started: peak %.0f MiB, RSS %.0f MiB" % (receiver.peak_rss_kib() / 1024, receiver.rss_kib() / 1024))
        for round_number in range(rounds):
            bodies = [largest_pcap(round_number * PARALLEL + i) for i in range(PARALLEL)]
            started = time.monotonic()
            statuses = post_together(receiver.port, "/strayframes-unknown", bodies)
            seconds = time.monotonic() - started
            time.sleep(REST_SECONDS)
            counts = {s: statuses.count(s) for s in sorted(set(statuses), key=str)}
            print("round %d: statuses %s in %.1f s, peak %.0f MiB, RSS at rest %.0f MiB" % (
                round_number + 1, counts, seconds, receiver.peak_rss_kib() / 1024, receiver.rss_kib() / 1024))
    finally:
        receiver.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
