#!/usr/bin/env python3
"""The receiver killed (SIGKILL) twice while 20 clients post daemon batches,
and started again on the same database. Each client posts each of its
batches until one attempt is answered 200, as the daemon does, so a batch
whose answer the kill swallowed comes again after the restart.

Passes when every acknowledged batch is in the database, each exactly once
(a batch stored just before a kill and posted again is not stored twice).

    kill_drill.py BUILT-IXSENTRY-RECEIVER
"""

import os
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load import Receiver, daemon_batch  # noqa: E402

CLIENTS = 20
BATCHES_PER_CLIENT = 20
RECORDS_PER_BATCH = 20
# Each kill comes once this many batches are acknowledged, while the clients
# still have most of theirs to post: under load however fast the machine.
KILL_AFTER_ACKNOWLEDGED = (60, 180)


def main():
    receiver = Receiver(sys.argv[1])
    acknowledged = set()
    lock = threading.Lock()
    failed_attempts = [0]
    reached = [threading.Event() for _ in KILL_AFTER_ACKNOWLEDGED]

    def client(number):
        for batch in range(BATCHES_PER_CLIENT):
            body = daemon_batch(number, batch, RECORDS_PER_BATCH)
            for _ in range(200):
                try:
                    status, _ = receiver.post("/strayframes", body, timeout=10)
                except OSError:
                    status = None
                if status == 200:
                    with lock:
                        acknowledged.add((number, batch))
                        for threshold, event in zip(KILL_AFTER_ACKNOWLEDGED, reached):
                            if len(acknowledged) >= threshold:
                                event.set()
                    break
                with lock:
                    failed_attempts[0] += 1
                time.sleep(0.2)

    clients = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
    try:
        for t in clients:
            t.start()
        for event in reached:
            if not event.wait(60):
                break
            receiver.kill()
            time.sleep(0.5)
            receiver.start()
        for t in clients:
            t.join()
    finally:
        receiver.stop()

    failures = []
    db = sqlite3.connect(receiver.db)
    # Every batch's records carry MACs 02:00:<client>:<batch>:<record>:<random>.
    stored = {}
    for (mac,) in db.execute("SELECT source_mac FROM frames"):
        key = (int(mac[6:8], 16), int(mac[9:11], 16))
        stored[key] = stored.get(key, 0) + 1
    batches = db.execute("SELECT COUNT(*) FROM batches").fetchone()[0]
    db.close()
    print("kill drill: %d kills under load; %d of %d batches acknowledged after %d failed attempts; "
          "%d batches stored" % (len(KILL_AFTER_ACKNOWLEDGED), len(acknowledged), CLIENTS * BATCHES_PER_CLIENT, failed_attempts[0], batches))
    missing = [key for key in acknowledged if key not in stored]
    twice = [key for key, count in stored.items() if count != RECORDS_PER_BATCH]
    if len(acknowledged) != CLIENTS * BATCHES_PER_CLIENT:
        failures.append("%d batches never acknowledged" % (CLIENTS * BATCHES_PER_CLIENT - len(acknowledged)))
    if missing:
        failures.append("acknowledged but not stored: %s" % sorted(missing)[:5])
    if twice or batches != len(stored):
        failures.append("stored more or less than once: %s (%d batch rows for %d batches)" % (
            sorted(twice)[:5], batches, len(stored)))
    if failed_attempts[0] == 0:
        failures.append("no attempt failed: the kills did not happen under load")
    for failure in failures:
        print("kill drill FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
