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

Then, on a receiver of its own, clients load pages (the overview, the
incidents, an incident, a member's page, /metrics) while others post
batches: every answer is 200 and the peak RSS stays within the default
body budget and 128 MiB beside it, as below.

Then a receiver with its default limits takes 8 of the largest uploads at
once, of each kind: pcap files of unknown samples (255 records of 262,144
bytes) and JSON batches of small frames (259,107 records of 64 bytes), each
just under the 64 MiB body cap: those that fit the 256 MiB body budget are
stored, the rest turned away, and the receiver's peak RSS stays within the
body budget and 128 MiB beside it, and under 200 MiB once they are done and
the receiver has had its quiet spell.

    load_drill.py BUILT-IXSENTRY-RECEIVER
"""

import os
import re
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load import (MAX_BODY, Receiver, SlowHeaders, chunked_flood, daemon_batch, largest_json,  # noqa: E402
                          largest_pcap, post_together)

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
# The receiver hands freed memory back once no large body came for a quiet
# spell (3 s, looked at every second): RSS at rest is the lowest seen within
# this long after the uploads.
AT_REST_WITHIN_SECONDS = 8.0
# Pages read while batches are posted: readers, posters, and for how long.
READERS = 4
POSTERS = 4
READS_SECONDS = 3.0
# What the receiver may hold while pages are read: the same as beside the
# largest uploads (its default body budget and 128 MiB), since its read
# connections each keep a page cache of their own (4 MiB on SQLite) on top
# of what the posts hold; the small bound above is for the hostile phase's
# receiver, whose bodies are capped at 1 MB and which reads no pages.
READS_PEAK_BOUND_KIB = LARGEST_PEAK_BOUND_KIB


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
    failures += reads_while_posting(sys.argv[1])
    failures += largest_uploads(sys.argv[1], "pcap")
    failures += largest_uploads(sys.argv[1], "json")
    for failure in failures:
        print("load drill FAILED: " + failure)
    return 1 if failures else 0


def reads_while_posting(binary):
    """Pages loaded while batches are posted, on a receiver of its own; what
    went wrong."""
    receiver = Receiver(binary)
    failures = []
    answers = {}  # page -> [(status, seconds)]
    posts = []
    lock = threading.Lock()
    try:
        # A batch first, so that the pages have an incident and a member
        # (the MAC's own page stands for an unnamed member's) to show.
        status, _ = receiver.post("/strayframes", daemon_batch(200, 0, RECORDS_PER_BATCH))
        if status != 200:
            failures.append("the first batch of the reads phase got %s" % status)
        listed = receiver.get("/api/incidents")[1].decode("utf-8", "replace")
        found = re.search(r'"id":\s*(\d+)', listed)
        mac = re.search(r'"(02:00:[0-9a-f:]{11})"', listed)
        pages = ["/", "/incidents", "/incident?id=%s" % (found.group(1) if found else "1"), "/member?asn=64500",
                 "/mac?mac=%s" % (mac.group(1) if mac else "02:00:00:00:00:00"), "/metrics"]
        stop = time.monotonic() + READS_SECONDS

        def reader(number):
            i = number
            while time.monotonic() < stop:
                page = pages[i % len(pages)]
                i += 1
                started = time.monotonic()
                try:
                    status = receiver.get(page)[0]
                except OSError:
                    status = None
                with lock:
                    answers.setdefault(page, []).append((status, time.monotonic() - started))

        def poster(number):
            batch = 1
            while time.monotonic() < stop:
                status, seconds = receiver.post("/strayframes", daemon_batch(number, batch, 200))
                batch += 1
                with lock:
                    posts.append((status, seconds))

        threads = [threading.Thread(target=reader, args=(n,)) for n in range(READERS)]
        threads += [threading.Thread(target=poster, args=(201 + n,)) for n in range(POSTERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = receiver.peak_rss_kib()
    finally:
        exit_status = receiver.stop()
    for page, seen in sorted(answers.items()):
        seconds = sorted(s for _, s in seen)
        print("load drill: reads: %-24s %4d loads, p50 %.3f s, max %.3f s, statuses %s" % (
            page, len(seen), seconds[len(seconds) // 2], seconds[-1], sorted(set(s for s, _ in seen), key=str)))
    post_seconds = sorted(s for _, s in posts) or [0.0]
    print("load drill: reads: %d batches posted meanwhile, p50 %.3f s, max %.3f s; peak RSS %.1f MiB (bound %.0f MiB)"
          % (len(posts), post_seconds[len(post_seconds) // 2], post_seconds[-1], peak / 1024,
             READS_PEAK_BOUND_KIB / 1024))
    if len(answers) != len(pages):
        failures.append("pages never loaded while posting: %s" % sorted(set(pages) - set(answers)))
    for page, seen in answers.items():
        if any(status != 200 for status, _ in seen):
            failures.append("%s answered %s while batches were posted" % (page, sorted(set(s for s, _ in seen), key=str)))
    if not posts or any(status != 200 for status, _ in posts):
        failures.append("batches posted while pages were read got %s" % sorted(set(s for s, _ in posts), key=str))
    if peak > READS_PEAK_BOUND_KIB:
        failures.append("peak RSS %d KiB over the bound while pages were read" % peak)
    if exit_status != 0:
        failures.append("the receiver of the reads phase exited with %s on SIGTERM" % exit_status)
    return failures


def at_rest_kib(receiver):
    """The lowest RSS within AT_REST_WITHIN_SECONDS, or the first under the
    bound."""
    lowest = receiver.rss_kib()
    deadline = time.monotonic() + AT_REST_WITHIN_SECONDS
    while lowest > AT_REST_BOUND_KIB and time.monotonic() < deadline:
        time.sleep(0.25)
        lowest = min(lowest, receiver.rss_kib())
    return lowest


def largest_uploads(binary, kind):
    """The largest uploads of `kind` ("pcap" or "json") at once, on a
    receiver of its own with the default limits; what went wrong."""
    receiver = Receiver(binary)
    failures = []
    make, path, stored_kind = {
        "pcap": (largest_pcap, "/strayframes-unknown", "unknown"),
        "json": (largest_json, "/strayframes", "known-bad"),
    }[kind]
    try:
        bodies = [make(n) for n in range(LARGEST_AT_ONCE)]
        started = time.monotonic()
        statuses = post_together(receiver.port, path, bodies, timeout=600)
        seconds = time.monotonic() - started
        peak = receiver.peak_rss_kib()
        at_rest = at_rest_kib(receiver)
    finally:
        exit_status = receiver.stop()
    stored = statuses.count(200)
    # One turned away before its body is read gets 503 as the connection
    # closes, which the client may see as the close alone.
    turned_away = sum(1 for s in statuses if s in (503, None))
    print("load drill: %d of the largest %s uploads at once in %.1f s: %d stored, %d turned away; peak RSS %.1f MiB "
          "(bound %.0f MiB), RSS after them %.1f MiB (bound %.0f MiB)" % (
              LARGEST_AT_ONCE, kind, seconds, stored, turned_away, peak / 1024, LARGEST_PEAK_BOUND_KIB / 1024,
              at_rest / 1024, AT_REST_BOUND_KIB / 1024))
    if stored + turned_away != LARGEST_AT_ONCE:
        failures.append("the largest %s uploads were answered %s" % (kind, statuses))
    if stored < BODY_BUDGET_KIB * 1024 // MAX_BODY:
        failures.append("only %d of the largest %s uploads were stored, while %d fit the body budget" % (
            stored, kind, BODY_BUDGET_KIB * 1024 // MAX_BODY))
    if peak > LARGEST_PEAK_BOUND_KIB:
        failures.append("peak RSS %d KiB over the bound with the largest %s uploads" % (peak, kind))
    if at_rest > AT_REST_BOUND_KIB:
        failures.append("RSS %d KiB after the largest %s uploads, over the bound" % (at_rest, kind))
    if exit_status != 0:
        failures.append("the receiver of the largest %s uploads exited with %s on SIGTERM" % (kind, exit_status))
    db = sqlite3.connect(receiver.db)
    frames = db.execute("SELECT COUNT(*) FROM frames WHERE kind = ?", (stored_kind,)).fetchone()[0]
    db.close()
    # Every body of a kind holds as many records.
    body = b"".join(bodies[0])
    records = body.count(b'"SourceMAC"') if kind == "json" else (len(bodies[0]) - 1) // 3
    if frames != stored * records:
        failures.append("%d frames stored from %d stored %s uploads of %d records" % (frames, stored, kind, records))
    return failures


if __name__ == "__main__":
    sys.exit(main())
