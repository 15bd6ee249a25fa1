#!/usr/bin/python3
"""Two receivers on one PostgreSQL database, both sending notifications
through one slow SMTP server (it keeps each message, then waits before
answering). Batches posted to each receiver open incidents whose NOC mails
are in the one outbox both senders read; once a few mails have arrived,
one receiver is killed (SIGKILL) and started again, and more batches
arrive meanwhile.

Passes when every mail arrives, and at most one twice: the one whose
answer the kill swallowed. Without the senders' leases each mail would
come twice.

    notify_shared_drill.py BUILT-IXSENTRY-RECEIVER

Uses the database IXSENTRY_TEST_POSTGRESQL_URL names, else a throwaway
cluster of scripts/test-postgres.sh. Exit status 77 (skipped) without
aiosmtpd or without any PostgreSQL.
"""

import collections
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from notify_support import Controller, Database, MailSink, NotifyingReceiver, post  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
PER_BATCH = 4
KILL_AFTER = 4


def records(first, now):
    return [("02:00:5e:31:00:%02x" % i, "OSPF", now) for i in range(first, first + PER_BATCH)]


def run(binary):
    sink = MailSink(delay=0.6).start()
    database = Database("postgresql")
    options = ["--smtp", "smtp://127.0.0.1:%d" % sink.port, "--mail-from", "sentry@ix.example",
               "--noc-email", "noc@ix.example", "--notify-retry", "1s", "--incident-quiet", "1h"]
    receivers = [NotifyingReceiver(binary, database, options), NotifyingReceiver(binary, database, options)]
    first, second = receivers
    try:
        now = int(time.time())
        post(first, records(0, now))
        post(second, records(PER_BATCH, now))
        sink.wait_for(lambda: len(sink.taken()) >= KILL_AFTER, 30, "the first mails")
        first.kill()
        at_kill = len(sink.taken())
        post(second, records(2 * PER_BATCH, now))
        first.start()
        post(first, records(3 * PER_BATCH, now))
        incidents = 4 * PER_BATCH
        sink.wait_for(lambda: len({str(m["Subject"]) for _, m in sink.taken()}) >= incidents, 40, "every mail")
        # Long enough for a second copy of the last mail to arrive.
        time.sleep(2)
        counts = collections.Counter(str(m["Subject"]) for _, m in sink.taken())
        duplicates = sum(counts.values()) - len(counts)
        if len(counts) != incidents or duplicates > 1:
            raise AssertionError("%d distinct mails of %d, %d duplicates: %s" % (
                len(counts), incidents, duplicates, dict(counts)))
        print("two receivers on one database: one killed after %d of %d mails and started again;"
              " all arrived, %d twice" % (at_kill, incidents, duplicates))
    except Exception:
        for name, receiver in zip(("first", "second"), receivers):
            print("--- the %s receiver's log\n%s" % (name, receiver.log()), file=sys.stderr)
        raise
    finally:
        for receiver in receivers:
            receiver.stop()
        sink.stop()
        database.drop()


def main():
    if Controller is None:
        print("aiosmtpd is missing (Debian: python3-aiosmtpd): skipped")
        return 77
    cluster = None
    if not os.environ.get("IXSENTRY_TEST_POSTGRESQL_URL"):
        started = subprocess.run([os.path.join(ROOT, "scripts", "test-postgres.sh")], capture_output=True, text=True)
        if started.returncode != 0:
            print("no PostgreSQL: IXSENTRY_TEST_POSTGRESQL_URL is not set and scripts/test-postgres.sh could not"
                  " start a cluster (%s): skipped" % started.stderr.strip())
            return 77
        cluster, url = started.stdout.strip().split(" ", 1)
        os.environ["IXSENTRY_TEST_POSTGRESQL_URL"] = url
    try:
        run(sys.argv[1])
    finally:
        if cluster:
            subprocess.run([os.path.join(ROOT, "scripts", "test-postgres.sh"), "stop", cluster], check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
