#!/usr/bin/python3
"""The built receiver notifying through a real SMTP server on loopback
(aiosmtpd) and a webhook sink, over SQLite and (when
IXSENTRY_TEST_POSTGRESQL_URL is set) PostgreSQL, with durations of seconds:

- the NOC gets a mail and a webhook post for every incident opened,
  reopened and resolved;
- the member gets nothing before --member-notify-after, then one mail at
  the address the contact file gives, whose evidence link opens the
  incident; its two incidents of that moment come as one digest, and what
  the hourly cap holds back after it shows on the incident page as held;
- a member name holding a line break and "Bcc:" adds no recipient and no
  header;
- a member without a contact shows as "no contact".

    notify_mail_test.py BUILT-IXSENTRY-RECEIVER

Exit status 77 (skipped) without aiosmtpd.
"""

import json
import os
import re
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "drill"))
import notify_support  # noqa: E402
from notify_support import Database, MailSink, NotifyingReceiver, WebhookSink, post  # noqa: E402

EVIL = "02:00:5e:10:00:01"
QUIET = "02:00:5e:10:00:02"
NOTIFY_AFTER = 6


def export(path):
    members = [
        (64500, "Evil Networks\r\nBcc: victim@attacker.example", EVIL, "206.223.115.78", ["noc@member.example"]),
        (64501, "No Contact Ltd", QUIET, "206.223.115.79", []),
    ]
    document = {
        "version": "1.0",
        "ixp_list": [{"ixp_id": 1, "shortname": "Test IX",
                      "vlan": [{"id": 1, "ipv4": {"prefix": "206.223.115.0", "mask_length": 24}}]}],
        "member_list": [{"asnum": asn, "name": name, "contact_email": contacts,
                         "connection_list": [{"ixp_id": 1, "vlan_list": [
                             {"vlan_id": 1, "ipv4": {"address": address, "mac_addresses": [mac]}}]}]}
                        for asn, name, mac, address, contacts in members],
    }
    with open(path, "w") as f:
        json.dump(document, f)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def subjects(messages):
    return [str(m["Subject"]) for m in messages]


def run(binary, backend):
    work = tempfile.TemporaryDirectory(prefix="ixsentry-notify-test-")
    export(os.path.join(work.name, "members.json"))
    with open(os.path.join(work.name, "contacts.csv"), "w") as f:
        # Overrides the export's address for AS64500.
        f.write("asn,email\n64500,peering@member.example\n")
    sink = MailSink().start()
    hooks = WebhookSink()
    database = Database(backend)
    receiver = NotifyingReceiver(binary, database, [
        "--ixf", os.path.join(work.name, "members.json"),
        "--member-contacts", os.path.join(work.name, "contacts.csv"),
        "--smtp", "smtp://127.0.0.1:%d" % sink.port, "--mail-from", "sentry@ix.example",
        "--noc-email", "noc@ix.example",
        "--webhook", "http://127.0.0.1:%d/hooks/secret-token" % hooks.port,
        "--member-notify-after", "%ds" % NOTIFY_AFTER, "--sweep-interval", "1s",
        "--incident-quiet", "4s", "--incident-reopen", "1h", "--notify-retry", "1s"])
    try:
        started = time.time()
        noc = lambda: sink.to("noc@ix.example")  # noqa: E731
        member = lambda: sink.to("peering@member.example")  # noqa: E731
        # Two incidents of AS64500, one of AS64501, kept open by a frame a
        # second and a half.
        while time.time() < started + NOTIFY_AFTER + 4:
            now = int(time.time())
            post(receiver, [(EVIL, "OSPF", now), (EVIL, "STP", now), (QUIET, "OSPF", now)])
            if time.time() < started + NOTIFY_AFTER - 2:
                check(not member(), "the member heard before --member-notify-after: %s" % subjects(member()))
            time.sleep(1.5)
        sink.wait_for(lambda: len(noc()) >= 3, 10, "three opened mails to the NOC")
        check(sorted(s.split(": ", 1)[1] for s in subjects(noc())[:3]) == sorted([
            "OSPF from Evil Networks  Bcc: victim@attacker.example (AS64500) (new incident)",
            "STP from Evil Networks  Bcc: victim@attacker.example (AS64500) (new incident)",
            "OSPF from No Contact Ltd (AS64501) (new incident)"]), subjects(noc()))

        sink.wait_for(lambda: member(), 10, "the member's persistence mail")
        time.sleep(1)
        check(len(member()) == 1, "the member got %s" % subjects(member()))
        mail = member()[0]
        text = mail.get_content()
        check(mail["To"] == "peering@member.example", mail["To"])
        check("2 incident notifications" in mail["Subject"], mail["Subject"])
        check("goes on: OSPF" in text and "goes on: STP" in text, text)
        check("Disable spanning tree" in text, text)
        link = re.search(r"Evidence \(frames and a pcap\): (\S+)", text).group(1)
        with urllib.request.urlopen(link, timeout=10) as page:
            check(page.status == 200 and b"Incident" in page.read(), "the evidence link does not open")

        # Quiet: every incident resolves; the NOC hears of each, the member's
        # notices wait for its hourly cap.
        sink.wait_for(lambda: sum("(resolved)" in s for s in subjects(noc())) == 3, 15, "three resolved mails")
        # A frame again: reopened, and resolved again once quiet.
        post(receiver, [(QUIET, "OSPF", int(time.time()))])
        sink.wait_for(lambda: any("(incident reopened)" in s for s in subjects(noc())), 10, "the reopened mail")
        sink.wait_for(lambda: sum("(resolved)" in s for s in subjects(noc())) == 4, 15, "the fourth resolved mail")
        time.sleep(2)
        check(len(noc()) == 8, "the NOC got %s" % subjects(noc()))
        check(len(member()) == 1, "the member got more than one mail within the hour: %s" % subjects(member()))

        # Header-breaking names added no recipient and no header.
        for rcpt, message in sink.taken():
            check(set(rcpt) <= {"noc@ix.example", "peering@member.example"}, "a mail went to %s" % rcpt)
            check(message["Bcc"] is None, "a Bcc header appeared")
            check(len(message.get_all("To")) == 1, "more than one To header")

        posts = hooks.taken()
        events = sorted(body["event"]["event"] for _, _, body in posts)
        check(events == ["opened"] * 3 + ["reopened"] + ["resolved"] * 4, events)
        for path, content_type, body in posts:
            check(path == "/hooks/secret-token" and content_type == "application/json", (path, content_type))
            check(body["text"] and "\n" not in body["text"], body["text"])

        pages = {}
        for incident in (1, 2, 3):
            status, page = receiver.get("/incident?id=%d" % incident)
            check(status == 200, status)
            pages[incident] = page.decode()
        member_rows = [p for p in pages.values() if "AS64500" in p]
        check(all("held back by the hourly mail limit" in p for p in member_rows), "no held notice shown")
        check(any("member: no contact" in p for p in pages.values()), "no 'no contact' shown")
        check(all("secret-token" not in p for p in pages.values()), "a webhook URL shown on a page")
        # /metrics counts the outbox every 10 s rather than at each scrape
        # (the start-up probe scraped it already): wait for a later count.
        want = ['ixsentry_receiver_notifications_sent_total{channel="webhook"} 8',
                'ixsentry_receiver_notifications_sent_total{channel="mail"} 10']
        deadline = time.time() + 25
        while True:
            status, metrics = receiver.get("/metrics")
            metrics = metrics.decode()
            if all(line in metrics for line in want) or time.time() > deadline:
                break
            time.sleep(1)
        for line in want:
            check(line in metrics, metrics)
        check("secret-token" not in receiver.log(), "a webhook URL in the log")
        print("%s: NOC got %d mails, the member 1, webhooks %d posts" % (backend, len(noc()), len(posts)))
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
