"""Helpers of the notification test and drills: a real SMTP server on
loopback (Debian's python3-aiosmtpd), a webhook sink, the receiver with
notification options over SQLite or a PostgreSQL schema of its own, and
daemon batches of chosen MACs and labels. Needs /usr/bin/python3 with
aiosmtpd."""

import base64
import email
import email.policy
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_load import Receiver, ethernet_frame, free_port  # noqa: E402,F401

try:
    from aiosmtpd.controller import Controller
except ImportError:  # reported by the callers, which skip
    Controller = None


class MailSink:
    """An SMTP server on 127.0.0.1:port that keeps every message it takes.
    `delay` seconds pass between taking a message and answering 250, so a
    client killed in between has the message delivered without knowing."""

    def __init__(self, port=None, delay=0.0):
        self.port = port or free_port()
        self.delay = delay
        self.lock = threading.Lock()
        self.messages = []  # (envelope recipients, parsed message)
        self.controller = None

    async def handle_DATA(self, server, session, envelope):
        message = email.message_from_bytes(envelope.original_content or envelope.content, policy=email.policy.default)
        with self.lock:
            self.messages.append((list(envelope.rcpt_tos), message))
        if self.delay:
            import asyncio
            await asyncio.sleep(self.delay)
        return "250 OK"

    def start(self):
        self.controller = Controller(self, hostname="127.0.0.1", port=self.port)
        self.controller.start()
        return self

    def stop(self):
        if self.controller:
            self.controller.stop()
            self.controller = None

    def taken(self):
        with self.lock:
            return list(self.messages)

    def to(self, address):
        return [m for rcpt, m in self.taken() if address in rcpt]

    def wait_for(self, condition, timeout, what):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if condition():
                return
            time.sleep(0.2)
        raise AssertionError("timed out waiting for " + what + "; mails: " +
                             repr([(r, m["Subject"]) for r, m in self.taken()]))


class WebhookSink:
    """An HTTP server on loopback keeping every POST body (as JSON)."""

    def __init__(self):
        sink = self
        self.posts = []
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with sink.lock:
                    sink.posts.append((self.path, self.headers.get("Content-Type"), json.loads(body)))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def taken(self):
        with self.lock:
            return list(self.posts)

    def stop(self):
        self.server.shutdown()


class Database:
    """Where a run keeps its data: a fresh SQLite file (None: the receiver's
    own temporary directory) or a schema of its own in the PostgreSQL
    database IXSENTRY_TEST_POSTGRESQL_URL names."""

    def __init__(self, backend):
        self.backend = backend
        self.url = None
        self.schema = None
        if backend == "postgresql":
            base = os.environ["IXSENTRY_TEST_POSTGRESQL_URL"]
            self.base = base
            self.schema = "ixsentry_notify_" + uuid.uuid4().hex[:12]
            self.psql("CREATE SCHEMA " + self.schema)
            self.url = base + ("&" if "?" in base else "?") + "options=-csearch_path%3D" + self.schema

    def psql(self, statement):
        subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", self.base, "-c", "SET client_min_messages = warning",
                        "-c", statement], check=True, stdout=subprocess.DEVNULL)

    def drop(self):
        if self.schema:
            self.psql("DROP SCHEMA " + self.schema + " CASCADE")


def backends():
    """SQLite always; PostgreSQL when the test environment names one."""
    return ["sqlite"] + (["postgresql"] if os.environ.get("IXSENTRY_TEST_POSTGRESQL_URL") else [])


class NotifyingReceiver(Receiver):
    """The receiver on a fresh port over `database`, with `options`."""

    def __init__(self, binary, database, options):
        self.dir = tempfile.TemporaryDirectory(prefix="ixsentry-notify-")
        self.db = database.url or os.path.join(self.dir.name, "receiver.db")
        self.port = free_port()
        self.log_path = os.path.join(self.dir.name, "receiver.log")
        self.command = [binary, "--listen", "127.0.0.1:%d" % self.port, "--db", self.db,
                        "--evidence-key", os.path.join(self.dir.name, "evidence.key"),
                        "--allow-from", "127.0.0.1/32", *options]
        self.start()


def batch(records):
    """A known-bad batch as the daemon writes it of (mac, label, unix
    seconds) records."""
    out = []
    for mac, label, seconds in records:
        out.append('{"SourceMAC":"%s","TypeOfBad":"%s","FullPacket":"%s","TimeDetected":"%s",'
                   '"InterfaceAddresses":["206.223.115.10/24"],"InterfacePDBixID":0}' % (
                       mac, label, base64.b64encode(ethernet_frame(mac)).decode(),
                       time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))))
    return ("[" + ",".join(out) + "]").encode()


def post(receiver, records):
    status, _ = receiver.post("/strayframes", batch(records))
    if status != 200:
        raise AssertionError("a batch was answered %d: %s" % (status, receiver.log()))


def main(run):
    """Runs `run(binary, backend)` on each database, the binary the first
    argument; 77 (skipped) without aiosmtpd."""
    if Controller is None:
        print("aiosmtpd is missing (Debian: python3-aiosmtpd): skipped")
        return 77
    for backend in backends():
        run(sys.argv[1], backend)
    return 0
