#!/usr/bin/python3
"""The built receiver mailing the NOC of a member whose name in the member
export is 100,000 characters long, through a real SMTP server on loopback
(aiosmtpd, which refuses lines over 1,000 bytes as real servers do): the
mail arrives, its subject has the name cut short, its body has it whole.

    notify_long_name_test.py BUILT-IXSENTRY-RECEIVER

Exit status 77 (skipped) without aiosmtpd.
"""

import json
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "drill"))
import notify_support  # noqa: E402
from notify_support import Database, MailSink, NotifyingReceiver, post  # noqa: E402

MAC = "02:00:5e:10:00:01"
NAME = "Long " + "N" * 100000 + " Networks"


def run(binary, backend):
    work = tempfile.TemporaryDirectory(prefix="ixsentry-long-name-test-")
    members = os.path.join(work.name, "members.json")
    with open(members, "w") as f:
        json.dump({"version": "1.0",
                   "ixp_list": [{"ixp_id": 1, "shortname": "Test IX",
                                 "vlan": [{"id": 1, "ipv4": {"prefix": "206.223.115.0", "mask_length": 24}}]}],
                   "member_list": [{"asnum": 64500, "name": NAME, "connection_list": [{"ixp_id": 1, "vlan_list": [
                       {"vlan_id": 1, "ipv4": {"address": "206.223.115.78", "mac_addresses": [MAC]}}]}]}]}, f)
    sink = MailSink().start()
    database = Database(backend)
    receiver = NotifyingReceiver(binary, database, [
        "--ixf", members, "--smtp", "smtp://127.0.0.1:%d" % sink.port, "--mail-from", "sentry@ix.example",
        "--noc-email", "noc@ix.example", "--notify-retry", "1s"])
    try:
        post(receiver, [(MAC, "OSPF", int(time.time()))])
        sink.wait_for(lambda: sink.to("noc@ix.example"), 15, "the NOC's mail of the new incident")
        mail = sink.to("noc@ix.example")[0]
        subject = str(mail["Subject"])
        if len(subject) > 200 or not subject.startswith("[ixsentry] ") or "Long NNN" not in subject:
            raise AssertionError("subject: %r" % subject[:300])
        body = mail.get_content().replace("\r", "").replace("\n", "")
        if NAME + " (AS64500)" not in body:
            raise AssertionError("the body lacks the whole name; runs of its letters: %r" %
                                 [len(m.group(0)) for m in re.finditer("N{50,}", body)][:10])
        print("%s: the mail arrived, subject %d characters" % (backend, len(subject)))
    except Exception:
        print(receiver.log()[-3000:], file=sys.stderr)
        raise
    finally:
        receiver.stop()
        sink.stop()
        database.drop()


if __name__ == "__main__":
    sys.exit(notify_support.main(run))
