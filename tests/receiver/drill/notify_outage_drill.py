#!/usr/bin/python3
"""The mail server down, then back: the receiver queues the NOC's mails of a
dozen new incidents while nothing listens on the SMTP port, retries with
growing delays, and once a server listens there every mail arrives, each
exactly once. The outage lasts 12 seconds and the first retry is 1 second
(--notify-retry 1s) rather than a minute, so the drill takes about 25
seconds per database: the same schedule, scaled down.

    notify_outage_drill.py BUILT-IXSENTRY-RECEIVER

Runs on SQLite, and on PostgreSQL when IXSENTRY_TEST_POSTGRESQL_URL is set.
Exit status 77 (skipped) without aiosmtpd.
"""

import collections
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import notify_support  # noqa: E402
from notify_support import Database, MailSink, NotifyingReceiver, free_port, post  # noqa: E402

INCIDENTS = 12
OUTAGE_SECONDS = 12


def metric(receiver, name):
    text = receiver.get("/metrics")[1].decode()
    found = re.search(r'^%s\{channel="mail"\} (\d+)$' % name, text, re.M)
    return int(found.group(1)) if found else None


def metrics_when(receiver, names, holds):
    """The figures of `names` once `holds` is true of them, or as they are
    after 25 s: /metrics counts the outbox every 10 s, not at each scrape."""
    deadline = time.time() + 25
    while True:
        values = [metric(receiver, name) for name in names]
        if holds(*values) or time.time() > deadline:
            return values
        time.sleep(1)


def run(binary, backend):
    port = free_port()
    database = Database(backend)
    receiver = NotifyingReceiver(binary, database, [
        "--smtp", "smtp://127.0.0.1:%d" % port, "--mail-from", "sentry@ix.example",
        "--noc-email", "noc@ix.example", "--notify-retry", "1s", "--incident-quiet", "1h"])
    sink = MailSink(port)
    try:
        now = int(time.time())
        post(receiver, [("02:00:5e:20:00:%02x" % i, "OSPF", now) for i in range(INCIDENTS)])
        time.sleep(OUTAGE_SECONDS)
        retried, sent = metrics_when(
            receiver, ["ixsentry_receiver_notifications_retried_total", "ixsentry_receiver_notifications_sent_total"],
            lambda retried, sent: retried)
        if not retried or sent != 0:
            raise AssertionError("during the outage: %s retried, %s sent" % (retried, sent))
        back = time.time()
        sink.start()
        sink.wait_for(lambda: len(sink.taken()) >= INCIDENTS, 60, "every mail after the outage")
        arrived = time.time() - back
        time.sleep(4)
        counts = collections.Counter(str(m["Subject"]) for _, m in sink.taken())
        if len(counts) != INCIDENTS or max(counts.values()) != 1:
            raise AssertionError("mails after the outage: %s" % dict(counts))
        pending, failed = metrics_when(
            receiver, ["ixsentry_receiver_notifications_pending", "ixsentry_receiver_notifications_failed_total"],
            lambda pending, failed: pending == 0 and failed == 0)
        if pending != 0 or failed != 0:
            raise AssertionError("%s pending, %s failed" % (pending, failed))
        print("%s: %d mails held through a %d s outage (%d failed attempts), all arrived once within %.0f s" % (
            backend, INCIDENTS, OUTAGE_SECONDS, retried, arrived))
    except Exception:
        print(receiver.log(), file=sys.stderr)
        raise
    finally:
        receiver.stop()
        sink.stop()
        database.drop()


if __name__ == "__main__":
    sys.exit(notify_support.main(run))
