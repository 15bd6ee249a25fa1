"""Helpers of the receiver's load drill and of its latency benchmark: the
built ixsentry-receiver as a child, daemon-like batches, slow and oversized
peers. Loopback only."""

import base64
import http.client
import os
import random
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Receiver:
    """ixsentry-receiver on 127.0.0.1 over a fresh SQLite file."""

    def __init__(self, binary, allow_from="127.0.0.1/32", extra=()):
        self.dir = tempfile.TemporaryDirectory(prefix="ixsentry-drill-")
        self.db = os.path.join(self.dir.name, "receiver.db")
        self.port = free_port()
        self.log_path = os.path.join(self.dir.name, "receiver.log")
        self.command = [binary, "--listen", "127.0.0.1:%d" % self.port, "--db", self.db, "--allow-from", allow_from,
                        *extra]
        self.start()

    def start(self):
        """Starts the receiver (again, on the same database and port) and
        waits until it answers."""
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                if self.get("/metrics")[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the receiver did not start: " + self.log())

    def kill(self):
        """SIGKILL, as a crash or the OOM killer would end it."""
        self.process.kill()
        self.process.wait()

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def post(self, path, body, timeout=30):
        """(status, seconds taken) of one POST on a new connection."""
        started = time.monotonic()
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request("POST", path, body=body, headers={"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            return r.status, time.monotonic() - started
        finally:
            c.close()

    def status_kib(self, field):
        """A size from /proc/PID/status ("VmHWM", "VmRSS"), in KiB."""
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def peak_rss_kib(self):
        return self.status_kib("VmHWM")

    def rss_kib(self):
        return self.status_kib("VmRSS")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def ethernet_frame(source_mac, size=64):
    destination = bytes.fromhex("01005e000005")
    source = bytes.fromhex(source_mac.replace(":", ""))
    frame = destination + source + b"\x08\x00\x45\x00"
    return frame + b"\xab" * (size - len(frame))


def daemon_batch(client, number, records=20):
    """A known-bad batch as the daemon writes it, different for every
    (client, number)."""
    out = []
    for i in range(records):
        mac = "02:00:%02x:%02x:%02x:%02x" % (client, number & 0xff, i, random.randrange(256))
        seconds = 1614600000 + number * 60 + i
        out.append('{"SourceMAC":"%s","TypeOfBad":"OSPF","FullPacket":"%s","TimeDetected":"%s",'
                   '"InterfaceAddresses":["206.223.115.10/24"],"InterfacePDBixID":0}' % (
                       mac, base64.b64encode(ethernet_frame(mac)).decode(),
                       time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))))
    return ("[" + ",".join(out) + "]").encode()


# What one upload may be: the receiver's default --max-body, and the largest
# frame a pcap record may hold.
MAX_BODY = 64 << 20
LARGEST_FRAME = 262144


def largest_pcap(number, exchange=3814):
    """An unknown-samples pcap file as large as an upload may be (as many
    records of the largest frame as fit in MAX_BODY: 255), different for
    every `number`, as a list of pieces: the records' bytes after their
    source MAC are one shared buffer, so that making eight of them costs
    neither the memory nor the time of eight whole files."""
    tail = memoryview(ethernet_frame("02:00:00:00:00:00", LARGEST_FRAME))[12:]
    pieces = [struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, LARGEST_FRAME, 1)]
    for i in range((MAX_BODY - 24) // (16 + LARGEST_FRAME)):
        pieces.append(struct.pack("<IIII", 1614600000 + number, exchange, LARGEST_FRAME, LARGEST_FRAME))
        pieces.append(bytes.fromhex("01005e000005") + struct.pack(">HHH", 0x0201, number & 0xffff, i))
        pieces.append(tail)
    return pieces


def json_records(tag, frame_size, macs):
    """`macs` known-bad records of `frame_size`-byte frames, one per source
    MAC, the MACs and times different for every `tag` (below 65,536)."""
    records = []
    for m in range(macs):
        mac = "02:%02x:%02x:00:%02x:%02x" % (tag >> 8, tag & 0xff, (m >> 8) & 0xff, m & 0xff)
        records.append(('{"SourceMAC":"%s","TypeOfBad":"OSPF","FullPacket":"%s","TimeDetected":"%s",'
                        '"InterfaceAddresses":["206.223.115.10/24"],"InterfacePDBixID":0}' % (
                            mac, base64.b64encode(ethernet_frame(mac, frame_size)).decode(),
                            time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1614600000 + tag * 60 + m % 60)))
                        ).encode())
    return records


_json_tails = {}


def largest_json(number, frame_size=64, macs=1024):
    """A known-bad batch as large as an upload may be: as many records of
    `frame_size`-byte frames as fit in MAX_BODY (259,107 of 64 bytes), from
    about `macs` source MACs, different for every `number`, as a list of
    pieces (see largest_pcap): its first records are its own, the rest a
    buffer shared by every body of the same shape. The daemon itself posts
    no body over 4 MB; this is what a peer on the allow-list may send all
    the same."""
    own = json_records(number + 1, frame_size, macs)
    count = (MAX_BODY - 1) // (len(own[0]) + 1)
    head = b"[" + b",".join(own[:count])
    if count <= macs:
        return [head + b"]"]
    if (frame_size, macs) not in _json_tails:
        shared = json_records(0, frame_size, macs)
        rest = count - macs
        _json_tails[(frame_size, macs)] = b"," + b",".join(shared * (rest // macs) + shared[:rest % macs]) + b"]"
    return [head, _json_tails[(frame_size, macs)]]


def post_pieces(port, path, pieces, timeout=120):
    """POSTs the body made of `pieces` with its length announced; the answer's
    status, or None when the receiver closed the connection before taking
    the body (as it does for one it turns away before reading it)."""
    length = sum(len(p) for p in pieces)
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (path.encode(), length))
        for piece in pieces:
            s.sendall(piece)
        reply = s.makefile("rb").readline()
        return int(reply.split()[1]) if reply.startswith(b"HTTP/1.1 ") else None
    except OSError:
        return None
    finally:
        s.close()


def post_each(port, uploads, timeout=120):
    """POSTs every (path, pieces) at once, each on a connection of its own;
    their statuses in order, as post_pieces gives them."""
    statuses = [None] * len(uploads)

    def post(index):
        statuses[index] = post_pieces(port, uploads[index][0], uploads[index][1], timeout)

    threads = [threading.Thread(target=post, args=(i,)) for i in range(len(uploads))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def post_together(port, path, bodies, timeout=120):
    """POSTs every body (a list of pieces) to `path` at once, as post_each."""
    return post_each(port, [(path, body) for body in bodies], timeout)


class SlowHeaders:
    """`count` connections from `source` that send a request's header one
    byte at a time, a byte a second, until closed."""

    def __init__(self, port, count, source="127.0.0.1"):
        self.sockets = []
        self.refused = 0
        for _ in range(count):
            s = socket.socket()
            s.setblocking(True)
            try:
                s.bind((source, 0))
                s.connect(("127.0.0.1", port))
                s.send(b"POST /strayframes HTTP/1.1\r\n")
                self.sockets.append(s)
            except OSError:
                self.refused += 1
                s.close()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.trickle, daemon=True)
        self.thread.start()

    def trickle(self):
        while not self.stopping.wait(1.0):
            for s in list(self.sockets):
                try:
                    s.send(b"X")
                except OSError:
                    self.sockets.remove(s)
                    s.close()

    def open_count(self):
        """The connections the receiver has not closed."""
        still = 0
        for s in self.sockets:
            try:
                if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                    continue
                still += 1
            except BlockingIOError:
                still += 1
            except OSError:
                pass
        return still

    def close(self):
        self.stopping.set()
        self.thread.join()
        for s in self.sockets:
            s.close()


def chunked_flood(port, total_bytes, source):
    """Sends a chunked body of `total_bytes` spaces; returns the bytes the
    receiver took before it closed the connection."""
    sent = 0
    chunk = b"%x\r\n" % (1 << 16) + b" " * (1 << 16) + b"\r\n"
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"POST /strayframes HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        while sent < total_bytes:
            s.sendall(chunk)
            sent += 1 << 16
    except OSError:
        pass
    finally:
        s.close()
    return sent
