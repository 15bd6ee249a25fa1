#!/usr/bin/env python3
"""The receiver under attack while daemons post: 200 slow-header connections
and a 1 GiB chunked body from an address outside --allow-from (127.0.0.2),
30 slow-header connections and a 1 GiB chunked body (past --max-body
1000000) from an allowed one, while 20 clients post daemon batches, each
batch twice (as a daemon that missed the answer does).

Passes when every batch is stored exactly once, every POST is answered within
a few seconds, the forbidden address holds no more than the few connections
a peer outside the list may open (for evidence links; each closed at its
header deadline), and the receiver's peak RSS stays under the bound.

Then a receiver with its default limits takes 8 of the largest uploads at
once (pcap files of unknown samples of 255 records of 262,144 bytes, just
under the 64 MiB body cap): those that fit the 256 MiB body budget are
stored, the rest turned away, and the receiver's peak RSS stays within the
body budget and 128 MiB beside it, and under 200 MiB once they are done.

    load_drill.py BUILT-IXSENTRY-RECEIVER
"""

import os
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load import (MAX_BODY, Receiver, SlowHeaders, chunked_flood, daemon_batch, largest_pcap,  # noqa: E402
                          post_together)

CLIENTS = 20
BATCHES_PER_CLIENT = 5
RECORDS_PER_BATCH = 20
ANSWER_WITHIN_SECONDS = 5.0
RSS_BOUND_KIB = 150 * 1024
# Connections one address outside --allow-from may hold at once.
OUTSIDE_PER_ADDRESS = 8
# The largest uploads posted at once, and what the receiver may hold meanwhile:
# the bodies being read share a budget of 256 MiB, and parsing and storing
# them may add at most 128 MiB; once they are done it goes back under 200
# MiB.
LARGEST_AT_ONCE = 8
BODY_BUDGET_KIB = 256 * 1024
LARGEST_PEAK_BOUND_KIB = BODY_BUDGET_KIB + 128 * 1024
AT_REST_BOUND_KIB = 200 * 1024


def main():
    receiver = Receiver(sys.argv[1], extra=("--max-body", "1000000"))
    failures = []
    try:
        forbidden_slow = SlowHeaders(receiver.port, 200, source="127.0.0.2")
        allowed_slow = SlowHeaders(receiver.port, 30, source="127.0.0.1")
        flood_taken = []
        flood = threading.Thread(target=lambda: flood_taken.append(chunked_flood(receiver.port, 1 << 30, "127.0.0.2")))
        flood.start()
        allowed_flood_taken = []
        allowed_flood = threading.Thread(
            target=lambda: allowed_flood_taken.append(chunked_flood(receiver.port, 1 << 30, "127.0.0.1")))
        allowed_flood.start()

        latencies = []
        statuses = []
        lock = threading.Lock()

        def client(number):
            for batch in range(BATCHES_PER_CLIENT):
                body = daemon_batch(number, batch, RECORDS_PER_BATCH)
                for _ in range(2):
                    # As the daemon does: a 503 is tried again a little later.
                    for attempt in range(20):
                        status, seconds = receiver.post("/strayframes", body)
                        with lock:
                            statuses.append(status)
                            latencies.append(seconds)
                        if status != 503:
                            break
                        time.sleep(0.5)

        clients = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        flood.join()
        allowed_flood.join()
        still_open = allowed_slow.open_count()
        forbidden_open = forbidden_slow.open_count()
        forbidden_slow.close()
        allowed_slow.close()
        peak = receiver.peak_rss_kib()
    finally:
        exit_status = receiver.stop()

    latencies.sort()
    print("load drill: %d POSTs, latency p50 %.3f s, p99 %.3f s, max %.3f s" % (
        len(latencies), latencies[len(latencies) // 2], latencies[int(len(latencies) * 0.99)], latencies[-1]))
    print("load drill: the 1 GiB flood from 127.0.0.2 got %d bytes out before it was cut off; %d of 200 forbidden "
          "slow connections still open at the end; %d of 30 allowed ones (within their header deadline)" % (
              flood_taken[0] if flood_taken else -1, forbidden_open, still_open))
    print("load drill: the 1 GiB chunked body from 127.0.0.1 got %d bytes out before it was cut off" % (
        allowed_flood_taken[0] if allowed_flood_taken else -1))
    print("load drill: %d answers 503 (tried again), %d other non-200" % (
        statuses.count(503), sum(1 for s in statuses if s not in (200, 503))))
    print("load drill: receiver peak RSS %.1f MiB (bound %.0f MiB)" % (peak / 1024, RSS_BOUND_KIB / 1024))

    if any(s not in (200, 503) for s in statuses):
        failures.append("statuses other than 200 and 503: %s" % sorted(set(statuses)))
    if forbidden_open > OUTSIDE_PER_ADDRESS:
        failures.append("%d connections from the forbidden address were kept open (at most %d may be)" % (
            forbidden_open, OUTSIDE_PER_ADDRESS))
    if latencies[-1] > ANSWER_WITHIN_SECONDS:
        failures.append("a POST took %.1f s" % latencies[-1])
    if peak > RSS_BOUND_KIB:
        failures.append("peak RSS %d KiB over the bound" % peak)
    if flood_taken and flood_taken[0] >= 1 << 30:
        failures.append("the forbidden flood was read whole")
    if not allowed_flood_taken or allowed_flood_taken[0] > 64 << 20:
        failures.append("the chunked body over --max-body was read on past the cap")
    if exit_status != 0:
        failures.append("the receiver exited with %s on SIGTERM" % exit_status)
    db = sqlite3.connect(receiver.db)
    batches = db.execute("SELECT COUNT(*) FROM batches").fetchone()[0]
    frames = db.execute("SELECT COUNT(*) FROM frames").fetchone()[0]
    senders = db.execute("SELECT COUNT(*) FROM batches WHERE sender != '127.0.0.1'").fetchone()[0]
    db.close()
    print("load drill: %d batches, %d frames stored" % (batches, frames))
    if batches != CLIENTS * BATCHES_PER_CLIENT or frames != CLIENTS * BATCHES_PER_CLIENT * RECORDS_PER_BATCH:
        failures.append("expected %d batches of %d records each, stored once" % (
            CLIENTS * BATCHES_PER_CLIENT, RECORDS_PER_BATCH))
    if senders:
        failures.append("%d batches from a forbidden address" % senders)
    failures += largest_uploads(sys.argv[1])
    for failure in failures:
        print("load drill FAILED: " + failure)
    return 1 if failures else 0


def largest_uploads(binary):
    """The largest uploads at once, on a receiver of their own with the
    default limits; what went wrong."""
    receiver = Receiver(binary)
    failures = []
    try:
        bodies = [largest_pcap(n) for n in range(LARGEST_AT_ONCE)]
        statuses = post_together(receiver.port, "/strayframes-unknown", bodies)
        peak = receiver.peak_rss_kib()
        at_rest = receiver.rss_kib()
    finally:
        exit_status = receiver.stop()
    stored = statuses.count(200)
    # One turned away before its body is read gets 503 as the connection
    # closes, which the client may see as the close alone.
    turned_away = sum(1 for s in statuses if s in (503, None))
    print("load drill: %d of the largest uploads at once: %d stored, %d turned away; peak RSS %.1f MiB (bound %.0f "
          "MiB), RSS after them %.1f MiB (bound %.0f MiB)" % (
              LARGEST_AT_ONCE, stored, turned_away, peak / 1024, LARGEST_PEAK_BOUND_KIB / 1024, at_rest / 1024,
              AT_REST_BOUND_KIB / 1024))
    if stored + turned_away != LARGEST_AT_ONCE:
        failures.append("the largest uploads were answered %s" % statuses)
    if stored < BODY_BUDGET_KIB * 1024 // MAX_BODY:
        failures.append("only %d of the largest uploads were stored, while %d fit the body budget" % (
            stored, BODY_BUDGET_KIB * 1024 // MAX_BODY))
    if peak > LARGEST_PEAK_BOUND_KIB:
        failures.append("peak RSS %d KiB over the bound with the largest uploads" % peak)
    if at_rest > AT_REST_BOUND_KIB:
        failures.append("RSS %d KiB after the largest uploads, over the bound" % at_rest)
    if exit_status != 0:
        failures.append("the receiver of the largest uploads exited with %s on SIGTERM" % exit_status)
    db = sqlite3.connect(receiver.db)
    frames = db.execute("SELECT COUNT(*) FROM frames WHERE kind = 'unknown'").fetchone()[0]
    db.close()
    records = (len(bodies[0]) - 1) // 3  # the file header, then three pieces a record
    if frames != stored * records:
        failures.append("%d frames stored from %d stored uploads of %d records" % (frames, stored, records))
    return failures


if __name__ == "__main__":
    sys.exit(main())
