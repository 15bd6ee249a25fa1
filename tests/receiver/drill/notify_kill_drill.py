#!/usr/bin/python3
"""The receiver killed (SIGKILL) while it sends: thirty new incidents make
thirty NOC mails, which a slow SMTP server takes one by one (it keeps each
message, then waits before answering, as a slow server does). Once a few
have arrived the receiver is killed and started again on its database.

Passes when every mail arrives, and at most one twice: the one whose
answer the kill swallowed.

    notify_kill_drill.py BUILT-IXSENTRY-RECEIVER

Runs on SQLite, and on PostgreSQL when IXSENTRY_TEST_POSTGRESQL_URL is set.
Exit status 77 (skipped) without aiosmtpd.
"""

import collections
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import notify_support  # noqa: E402
from notify_support import Database, MailSink, NotifyingReceiver, post  # noqa: E402

INCIDENTS = 30
KILL_AFTER = 8


def run(binary, backend):
    sink = MailSink(delay=0.4).start()
    database = Database(backend)
    receiver = NotifyingReceiver(binary, database, [
        "--smtp", "smtp://127.0.0.1:%d" % sink.port, "--mail-from", "sentry@ix.example",
        "--noc-email", "noc@ix.example", "--notify-retry", "1s", "--incident-quiet", "1h"])
    try:
        now = int(time.time())
        post(receiver, [("02:00:5e:30:00:%02x" % i, "OSPF", now) for i in range(INCIDENTS)])
        sink.wait_for(lambda: len(sink.taken()) >= KILL_AFTER, 30, "the first mails")
        receiver.kill()
        at_kill = len(sink.taken())
        receiver.start()
        sink.wait_for(lambda: len({str(m["Subject"]) for _, m in sink.taken()}) >= INCIDENTS, 60, "every mail")
        time.sleep(3)
        counts = collections.Counter(str(m["Subject"]) for _, m in sink.taken())
        duplicates = sum(counts.values()) - len(counts)
        if len(counts) != INCIDENTS or duplicates > 1:
            raise AssertionError("%d distinct mails of %d, %d duplicates: %s" % (
                len(counts), INCIDENTS, duplicates, dict(counts)))
        print("%s: killed after %d of %d mails; after the restart all arrived, %d twice" % (
            backend, at_kill, INCIDENTS, duplicates))
    except Exception:
        print(receiver.log(), file=sys.stderr)
        raise
    finally:
        receiver.stop()
        sink.stop()
        database.drop()


if __name__ == "__main__":
    sys.exit(notify_support.main(run))
