#!/usr/bin/env python3
"""The receiver's pages under load on a large database, while a daemon posts.

Starts ixsentry-receiver on a database that receiver_history_bench filled
and kept (10,000,000 frames over 2025 by default): a SQLite file
(IXSENTRY_BENCH_KEEP_SQLITE=PATH), or a PostgreSQL schema
(IXSENTRY_BENCH_KEEP_POSTGRESQL=NAME) given as the URL the receiver's --db
takes, with the schema in its search path
(postgresql://HOST/DB?options=-csearch_path%3DNAME). Then for --seconds runs --clients clients, each loading in
turn the overview and the offenders API over the whole year, the incidents
page and API, one incident's page, one MAC's page over the year and
/metrics, while one daemon-like client posts a batch of 100 records every
second. Prints each page's median and 99th percentile, the POSTs' median and
the receiver's peak RSS (VmHWM).

    receiver_read_load.py RECEIVER DATABASE [--clients 20] [--seconds 60]
        [--log FILE]

The database is changed by the posts (a few thousand frames a run) and by
the receiver's migrations; retention keeps everything (--keep-days and
--keep-history-days 800: the year is over 400 days old by the history's
default once 2026 is well under way).
Every request goes to 127.0.0.1; the run ends by itself after --seconds.
"""

import argparse
import base64
import http.client
import os
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

YEAR_FROM = 1735689600  # 2025-01-01T00:00:00Z, where the history bench starts
YEAR_TO = YEAR_FROM + 365 * 86400


def ethernet_frame(source_mac, size=64):
    frame = bytes.fromhex("01005e000005") + bytes.fromhex(source_mac.replace(":", "")) + b"\x08\x00\x45\x00"
    return frame + b"\xab" * (size - len(frame))


def daemon_batch(number, records=100):
    """A known-bad batch as the daemon writes it, different for every number."""
    out = []
    now = int(time.time())
    for i in range(records):
        mac = "02:00:00:%02x:%02x:%02x" % ((number >> 8) & 0xff, number & 0xff, i)
        out.append('{"SourceMAC":"%s","TypeOfBad":"OSPF","FullPacket":"%s","TimeDetected":"%s",'
                   '"InterfaceAddresses":["206.223.115.10/24"],"InterfacePDBixID":0}' %
                   (mac, base64.b64encode(ethernet_frame(mac)).decode(),
                    time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - i))))
    return ("[" + ",".join(out) + "]").encode()


# The year's last incident and a MAC seen in its last hour, not those of
# earlier runs' posts.
LAST_INCIDENT = "SELECT MAX(id) FROM incidents WHERE last_seen < %d" % YEAR_TO
LAST_MAC = "SELECT source_mac FROM hourly_history WHERE hour < %d ORDER BY hour DESC LIMIT 1" % YEAR_TO


def first_value(database, query):
    if database.startswith("postgresql://") or database.startswith("postgres://"):
        # psql reads the schema from the URL's options like the receiver.
        return subprocess.run(["psql", "-XAtq", "-d", database, "-c", query], check=True, capture_output=True,
                              text=True).stdout.strip()
    with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as db:
        return db.execute(query).fetchone()[0]


def pages(database):
    """The pages the clients load, by name."""
    incident = int(first_value(database, LAST_INCIDENT))
    mac = first_value(database, LAST_MAC)
    year = "from=%d&to=%d" % (YEAR_FROM, YEAR_TO)
    return [
        ("overview", "/?" + year),
        ("api_offenders", "/api/offenders?" + year),
        ("incidents", "/incidents"),
        ("api_incidents", "/api/incidents"),
        ("incident", "/incident?id=%d" % incident),
        ("mac", "/mac?mac=%s&%s" % (mac, year)),
        ("metrics", "/metrics"),
    ]


def request(port, method, path, body=None, timeout=120):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    started = time.monotonic()
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        response.read()
        return response.status, time.monotonic() - started
    finally:
        connection.close()


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("receiver")
    parser.add_argument("database")
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--log", help="the receiver's log (default: DATABASE.receiver.log for a file, "
                        "receiver-read-load.log in the temporary directory for a PostgreSQL URL)")
    args = parser.parse_args()
    log_path = args.log or (args.database + ".receiver.log" if "://" not in args.database else os.path.join(
        tempfile.gettempdir(), "receiver-read-load.log"))

    targets = pages(args.database)
    log = open(log_path, "w")
    command = [args.receiver, "--listen", "127.0.0.1:0", "--db", args.database, "--keep-days", "800",
               "--keep-history-days", "800"]
    # With no SQLite file to put it beside, the evidence key goes in a
    # directory of the run's own.
    key_dir = tempfile.mkdtemp(prefix="read-load.") if "://" in args.database else None
    if key_dir:
        command += ["--evidence-key", os.path.join(key_dir, "evidence.key")]
    receiver = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
    try:
        port = None
        started = time.monotonic()
        while port is None and time.monotonic() - started < 600:
            with open(log_path) as seen:
                found = re.search(r"Listening on 127\.0\.0\.1 port ([0-9]+)", seen.read())
            if found:
                port = int(found.group(1))
            elif receiver.poll() is not None:
                sys.exit("the receiver ended: see %s" % log_path)
            else:
                time.sleep(0.1)
        if port is None:
            sys.exit("the receiver did not listen within 600 s")
        print("listening after %.1f s" % (time.monotonic() - started))

        times = {name: [] for name, _ in targets}
        posts = []
        failures = []
        lock = threading.Lock()
        deadline = time.monotonic() + args.seconds

        def client(number):
            turn = number
            while time.monotonic() < deadline:
                name, path = targets[turn % len(targets)]
                turn += 1
                try:
                    status, seconds = request(port, "GET", path)
                except OSError as error:
                    status, seconds = str(error), 0
                with lock:
                    if status == 200:
                        times[name].append(seconds)
                    else:
                        failures.append((name, status))

        def daemon():
            number = 0
            while time.monotonic() < deadline:
                began = time.monotonic()
                number += 1
                try:
                    status, seconds = request(port, "POST", "/strayframes", daemon_batch(number))
                except OSError as error:
                    status, seconds = str(error), 0
                with lock:
                    if status == 200:
                        posts.append(seconds)
                    else:
                        failures.append(("post", status))
                time.sleep(max(0.0, 1.0 - (time.monotonic() - began)))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(args.clients)]
        threads.append(threading.Thread(target=daemon))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

        print("%-14s %6s %10s %10s" % ("page", "count", "median s", "p99 s"))
        for name, _ in targets:
            values = times[name]
            print("%-14s %6d %10.3f %10.3f" % (name, len(values), statistics.median(values) if values else float("nan"),
                                             percentile(values, 0.99)))
        print("%-14s %6d %10.3f %10.3f" % ("POST", len(posts), statistics.median(posts) if posts else float("nan"),
                                         percentile(posts, 0.99)))
        print("peak RSS %.0f MB" % (peak_rss_kib(receiver.pid) / 1024))
        if failures:
            print("failed: %d (%s)" % (len(failures), sorted(set(str(f) for f in failures))[:5]))
    finally:
        receiver.send_signal(signal.SIGTERM)
        try:
            receiver.wait(timeout=60)
        except subprocess.TimeoutExpired:
            receiver.kill()
            receiver.wait()
        log.close()
        if key_dir:
            shutil.rmtree(key_dir)


if __name__ == "__main__":
    main()
