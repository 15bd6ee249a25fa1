#!/usr/bin/env python3
"""The receiver's memory under the largest uploads: the built
ixsentry-receiver on loopback over SQLite, and rounds of 8 distinct uploads
posted at once, each as large as an upload may be (just under the 64 MiB
--max-body), so that half of them fill the body budget and the rest are
turned away busy. Prints, after each round, the statuses, the receiver's
peak RSS so far (VmHWM) and its RSS once the round is over and the receiver
has had its quiet spell (VmRSS, from /proc: the lowest reading within
REST_SECONDS).

The uploads are pcap files of unknown samples (255 records of 262,144
bytes) by default; with --json, known-bad JSON batches of small frames
(259,107 records of 64 bytes, from 1,024 source MACs each); with
--json-large, JSON batches of the largest frames (191 records); with --mix,
the pcap files and the JSON batches of small frames in turn, so that bodies
of both kinds are read, parsed and stored side by side.

    receiver_memory_bench.py [--json | --json-large | --mix] BUILT-IXSENTRY-RECEIVER [ROUNDS]
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "receiver", "drill"))
from hostile_load import LARGEST_FRAME, Receiver, largest_json, largest_pcap, post_each  # noqa: E402

PARALLEL = 8
# Long enough for the receiver's quiet spell (3 s) and its next look (1 s).
REST_SECONDS = 6.0


def at_rest_kib(receiver, seconds):
    """The lowest RSS seen within `seconds`."""
    lowest = receiver.rss_kib()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.25)
        lowest = min(lowest, receiver.rss_kib())
    return lowest


def main():
    args = sys.argv[1:]
    kind = "pcap"
    if args and args[0] in ("--json", "--json-large", "--mix"):
        kind = args.pop(0)[2:]
    binary = args[0]
    rounds = int(args[1]) if len(args) > 1 else 6
    pcap = lambda n: ("/strayframes-unknown", largest_pcap(n))  # noqa: E731
    json = lambda n: ("/strayframes", largest_json(n))  # noqa: E731
    make = {
        "pcap": pcap,
        "json": json,
        "json-large": lambda n: ("/strayframes", largest_json(n, LARGEST_FRAME)),
        "mix": lambda n: json(n) if n % 2 else pcap(n),
    }[kind]
    receiver = Receiver(binary)
    try:
        print("%s uploads; started: peak %.0f MiB, RSS %.0f MiB" % (
            kind, receiver.peak_rss_kib() / 1024, receiver.rss_kib() / 1024))
        for round_number in range(rounds):
            uploads = [make(round_number * PARALLEL + i) for i in range(PARALLEL)]
            started = time.monotonic()
            statuses = post_each(receiver.port, uploads, timeout=600)
            seconds = time.monotonic() - started
            rest = at_rest_kib(receiver, REST_SECONDS)
            counts = {s: statuses.count(s) for s in sorted(set(statuses), key=str)}
            print("round %d: statuses %s in %.1f s, peak %.0f MiB, RSS at rest %.0f MiB" % (
                round_number + 1, counts, seconds, receiver.peak_rss_kib() / 1024, rest / 1024))
    finally:
        receiver.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
