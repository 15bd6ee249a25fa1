#!/usr/bin/python3
"""Silences and acknowledgements as the NOC and a member meet them: the built
receiver with an operator signed in through the API, a real SMTP server on
loopback (aiosmtpd) and a webhook sink, over SQLite and (when
IXSENTRY_TEST_POSTGRESQL_URL is set) PostgreSQL, with durations of seconds:

- a silence that holds (OSPF, an hour): its incident opens, counts frames
  and resolves, and nobody hears of any of it;
- a silence that expires (STP, a few seconds): nothing of its incident's
  opening is sent, then or later; once it ended the member hears that the
  incident persists, the NOC that it resolved;
- an acknowledgement reaches the NOC's webhook with who made it.

    notify_silence_test.py BUILT-IXSENTRY-RECEIVER

Exit status 77 (skipped) without aiosmtpd.
"""

import http.client
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "drill"))
import notify_support  # noqa: E402
from notify_support import Database, MailSink, NotifyingReceiver, WebhookSink, post  # noqa: E402

MAC = "02:00:5e:10:00:01"
PASSWORD = "correct horse battery"
NOTIFY_AFTER = 3
SHORT_SILENCE = 4


def export(path):
    document = {
        "version": "1.0",
        "ixp_list": [{"ixp_id": 1, "shortname": "Test IX",
                      "vlan": [{"id": 1, "ipv4": {"prefix": "206.223.115.0", "mask_length": 24}}]}],
        "member_list": [{"asnum": 64500, "name": "Example Networks", "contact_email": ["noc@member.example"],
                         "connection_list": [{"ixp_id": 1, "vlan_list": [
                             {"vlan_id": 1, "ipv4": {"address": "206.223.115.78", "mac_addresses": [MAC]}}]}]}],
    }
    with open(path, "w") as f:
        json.dump(document, f)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def request(receiver, method, path, body=b"", headers=None):
    c = http.client.HTTPConnection("127.0.0.1", receiver.port, timeout=10)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.getheader("Set-Cookie"), r.read().decode()
    finally:
        c.close()


def run(binary, backend):
    work = tempfile.TemporaryDirectory(prefix="ixsentry-silence-test-")
    export(os.path.join(work.name, "members.json"))
    hashed = subprocess.run(["mkpasswd", PASSWORD], check=True, capture_output=True, text=True).stdout.strip()
    with open(os.path.join(work.name, "users"), "w") as f:
        f.write("alice:%s\n" % hashed)
    sink = MailSink().start()
    hooks = WebhookSink()
    database = Database(backend)
    receiver = NotifyingReceiver(binary, database, [
        "--ixf", os.path.join(work.name, "members.json"),
        "--users", os.path.join(work.name, "users"),
        "--smtp", "smtp://127.0.0.1:%d" % sink.port, "--mail-from", "sentry@ix.example",
        "--noc-email", "noc@ix.example",
        "--webhook", "http://127.0.0.1:%d/hooks/token" % hooks.port,
        "--member-notify-after", "%ds" % NOTIFY_AFTER, "--sweep-interval", "1s",
        "--incident-quiet", "4s", "--incident-reopen", "1h", "--notify-retry", "1s"])
    try:
        status, cookie, body = request(receiver, "POST", "/api/session", b"user=alice&password=tr0ub4dor",
                                       {"Content-Type": "application/x-www-form-urlencoded"})
        check(status == 401 and cookie is None, (status, body))
        check("tr0ub4dor" not in receiver.log(), "a password in the log")
        time.sleep(1.1)  # the address waits a second after a failure
        status, cookie, body = request(receiver, "POST", "/api/session",
                                       ("user=alice&password=" + PASSWORD.replace(" ", "+")).encode(),
                                       {"Content-Type": "application/x-www-form-urlencoded"})
        check(status == 200 and cookie, (status, body))
        session = {"Cookie": cookie.split(";")[0], "Content-Type": "application/json"}

        started = int(time.time())
        for silence in ({"label": "OSPF", "end": "1h", "reason": "known"},
                        {"asn": 64500, "label": "STP", "end": started + SHORT_SILENCE, "reason": "switch swap"}):
            status, _, body = request(receiver, "POST", "/api/silences", json.dumps(silence).encode(), session)
            check(status == 201, (status, body))

        # Both kept going past the short silence and the notify period.
        while time.time() < started + SHORT_SILENCE + NOTIFY_AFTER + 3:
            now = int(time.time())
            post(receiver, [(MAC, "OSPF", now), (MAC, "STP", now)])
            time.sleep(1.5)
        member = lambda: sink.to("noc@member.example")  # noqa: E731
        noc = lambda: sink.to("noc@ix.example")  # noqa: E731
        sink.wait_for(lambda: member(), 10, "the member's mail once the short silence ended")

        _, _, listed = request(receiver, "GET", "/api/incidents?label=STP")
        stp = json.loads(listed)[0]["id"]
        status, _, body = request(receiver, "POST", "/api/incident/ack?id=%d" % stp, b"", session)
        check(status == 200, (status, body))

        # Quiet: both resolve; only the STP one is told.
        sink.wait_for(lambda: any("(resolved)" in str(m["Subject"]) for m in noc()), 15, "the NOC's resolved mail")
        time.sleep(3)
        # "[ixsentry] <exchange>: <what>"
        subjects = [str(m["Subject"]).split(": ", 1)[1] for m in noc()]
        check(subjects == ["STP from Example Networks (AS64500) (resolved)"], subjects)
        member_subjects = [str(m["Subject"]).split(": ", 1)[1] for m in member()]
        check(member_subjects == ["STP from Example Networks (AS64500) (still seen)"], member_subjects)
        posts = [body["event"] for _, _, body in hooks.taken()]
        check([(p["event"], p["label"], p.get("by")) for p in posts] ==
              [("acknowledged", "STP", "alice"), ("resolved", "STP", None)], posts)

        # The silenced incident still counted its frames and resolved.
        _, _, listed = request(receiver, "GET", "/api/incidents?label=OSPF")
        ospf = json.loads(listed)[0]
        check(ospf["state"] == "resolved" and ospf["frames"] >= 4, ospf)
        _, _, shown = request(receiver, "GET", "/api/incident?id=%d" % ospf["id"])
        shown = json.loads(shown)
        check(shown["silenced"] is True and shown["acknowledged"] is None, shown)
        _, _, shown = request(receiver, "GET", "/api/incident?id=%d" % stp)
        shown = json.loads(shown)
        check(shown["silenced"] is False, shown)
        print("%s: NOC %s, member %s, webhooks %s" % (backend, subjects, member_subjects,
                                                      [p["event"] for p in posts]))
    except Exception:
        print(receiver.log(), file=sys.stderr)
        raise
    finally:
        receiver.stop()
        sink.stop()
        hooks.stop()
        database.drop()


if __name__ == "__main__":
    sys.exit(notify_support.main(run))
