#!/usr/bin/env python3
"""End-to-end lab: the real daemon, tcpdump and ip on a veth link between two
network namespaces, fed by tcpreplay, reporting to a recording HTTP receiver
and, for its last minute, to the real ixsentry-receiver.

Layout:

  namespace ixlab-d-<pid> ("daemon")         namespace ixlab-m-<pid> ("member")
    ixd<pid> 206.223.115.77/24  <-- veth -->   ixm<pid> 206.223.115.78/24
    lo 127.0.0.1: receiver on :9990            tcpreplay sends the fixture here
      (the recording one; ixsentry-receiver
      in minute 4)
    ixsentry (default command line), its tcpdump children

206.223.115.0/24 is the first row of the embedded exchange table (exchange
LAN 3814), so the daemon finds ixd<pid> by itself and tags its unknown samples
with 3814. IPv6 is switched off on both veth ends so that the kernel sends no
router solicitations, listener reports or DAD probes into the capture: every
frame on the link is one the lab sent, and every count can be exact.

Timeline (the daemon's minute ticks drive it):
  minute 1  fixture (one frame per reporting rule, identified-only, unknown,
            experiment and malformed frames), 1001 experiment pings (pcap
            upload), blackhole routes, kill of tcpdump and a new session;
            batch 1 is checked byte for byte.
  minute 2  malformed frames at line rate, then good frames; the receiver
            answers 500, 500, then 200: batch 2 arrives once, after two
            failure lines.
  minute 3  steady traffic (RSS sampled); the receiver is down from 8 s
            before the tick to 12 s after it: batch 3 is retried and
            delivered once.
  minute 4  the recording receiver gives way to ixsentry-receiver on the same
            address (SQLite in the lab's directory, member export
            tests/lab/ixf-members.json); the daemon keeps its command line
            and posts to it directly. Offences from two members of the
            export and from one MAC it does not list, two unknown frames and
            enough pings to fill the next pcap upload: its 1001 samples and
            then batch 4 must show in the receiver's API on exchange LAN
            3814, attributed by MAC, each stored once, counted in /metrics.
            About 50 s; then the recording receiver is back.
  end       the statistics lines add up to exactly what was sent.
  --soak N  afterwards, N seconds of heavier steady traffic with the daemon's
            RSS sampled (measured and reported, never asserted).

Run through tests/lab/run_lab.sh; exits 0 on success, 1 on failure and 77
when it cannot run here (not root, no namespaces, a tool missing). A missing
ixsentry-receiver binary is a failure, not a skip: it is built with the daemon.
"""

import argparse
import base64
import calendar
import collections
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import frames as fx  # noqa: E402
import netns  # noqa: E402
from receiver_process import ReceiverProcess, metric_values  # noqa: E402

SKIP = 77
PORT = 9990
KNOWN_PATH = "/strayframes"
UNKNOWN_PATH = "/strayframes-unknown"
KNOWN_ENDPOINT = "http://127.0.0.1:%d%s" % (PORT, KNOWN_PATH)
LAB_PREFIX_ADDRESS = "206.223.115.77/24"   # exchange-prefixes.csv: "206.223.115.0/24",3814
MEMBER_ADDRESS = "206.223.115.78/24"
LAB_IXLAN_ID = 3814
DAEMON_MAC = "02:1a:b0:00:00:01"
MEMBER_MAC = "02:1a:b0:00:00:02"
FILLERS_PER_FLUSH = 4
PING_PPS = 60
UNKNOWN_BATCH = 1001  # the daemon posts its pcap file at this many samples
MEMBER_EXPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ixf-members.json")
# What MEMBER_EXPORT says, for the checks: the lab member (the member side
# of the link) and a second member, by MAC.
EXPORT_MEMBERS = {
    MEMBER_MAC: {"asn": 64500, "name": "Lab Member Networks"},
    "02:1a:b0:08:00:01": {"asn": 64501, "name": "Second Lab Member"},
}
UNLISTED_MAC = "02:1a:b0:08:00:02"

LOG_LINE = re.compile(r"^(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) (.*)$")
STATS_LINE = re.compile(r"^Identified (\d+) \((\d+)/s\) \| Unknown (\d+) \((\d+)/s\) \(Drops Q: (\d+) / L: (\d+)\)$")
RFC3339_UTC = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{0,8}[1-9]))?Z$")


def byte_count_iec(n):
    if n < 1000:
        return "%d B" % n
    unit, exp, q = 1000, 0, n // 1000
    while q >= 1000:
        unit *= 1000
        exp += 1
        q //= 1000
    return "%.1f %cB" % (n / unit, "KMGTPE"[exp])


# --- outer part: namespaces, then the lab itself inside the daemon's one ----

def run(cmd, check=True):
    result = subprocess.run(cmd, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), result.returncode, result.stderr.strip()))
    return result


def receiver_next_to(daemon):
    """Where the build (src/receiver/ beside src/daemon/) or an install (the
    same directory) puts ixsentry-receiver, next to the daemon."""
    here = os.path.dirname(daemon)
    candidates = [os.path.join(here, "..", "receiver", "ixsentry-receiver"), os.path.join(here, "ixsentry-receiver")]
    return next((c for c in candidates if os.access(c, os.X_OK)), candidates[0])


def outer(args):
    if os.geteuid() != 0:
        print("SKIP: the lab needs root (network namespaces, tcpdump)")
        return SKIP
    for tool in ("ip", "tcpdump", "tcpreplay"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            return SKIP
    daemon = os.path.abspath(args.daemon)
    if not os.access(daemon, os.X_OK):
        print("FAIL: no daemon binary at %s" % daemon)
        return 1
    receiver = os.path.abspath(args.receiver) if args.receiver else receiver_next_to(daemon)

    tag = str(os.getpid())

    def stand_up(daemon_end, member_end, workdir):
        daemon_end.configure(DAEMON_MAC, LAB_PREFIX_ADDRESS)
        member_end.configure(MEMBER_MAC, MEMBER_ADDRESS)
        inner_cmd = ["ip", "netns", "exec", daemon_end.namespace, sys.executable, os.path.abspath(__file__), "--inner",
                     "--daemon", daemon, "--receiver", receiver, "--daemon-if", daemon_end.interface,
                     "--member-ns", member_end.namespace, "--member-if", member_end.interface,
                     "--workdir", workdir, "--flood", str(args.flood), "--soak", str(args.soak)]
        return subprocess.run(inner_cmd).returncode

    return netns.run_on_link("lab", (("ixlab-d-" + tag, "ixd" + tag), ("ixlab-m-" + tag, "ixm" + tag)), args.keep,
                             stand_up)


# --- the receiver ------------------------------------------------------------

class Receiver:
    """Both endpoints on 127.0.0.1:9990; keeps every request, answers with
    scripted status codes (200 when nothing is scripted), and can go down."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.lock = threading.Lock()
        self.requests = []
        self.script = collections.defaultdict(list)
        self.server = None
        self.thread = None

    def up(self):
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = self.headers.get("Content-Length")
                body = self.rfile.read(int(length)) if length is not None else b""
                with receiver.lock:
                    status = receiver.script[self.path].pop(0) if receiver.script[self.path] else 200
                    index = len(receiver.requests)
                    receiver.requests.append({
                        "t": time.time(), "method": self.command, "path": self.path,
                        "headers": dict(self.headers.items()), "body": body, "status": status})
                with open(os.path.join(receiver.workdir, "request-%03d%s.bin" % (index, self.path.replace("/", "-"))), "wb") as f:
                    f.write(body)
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                # The client hangs up first (it was told to close), so the
                # connection's TIME_WAIT stays on the client's port and not on
                # 9990: ixsentry-receiver, taking the port over in minute 4,
                # binds with SO_REUSEPORT alone (cpp-httplib's default), which
                # a TIME_WAIT on the port refuses for 60 s.
                self.wfile.flush()
                try:
                    self.connection.settimeout(2)
                    while self.connection.recv(4096):
                        pass
                except OSError:
                    pass

            do_PUT = do_POST
            do_GET = do_POST

            def log_message(self, *a):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def down(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def on(self, path, statuses):
        with self.lock:
            self.script[path] = list(statuses)

    def received(self, path=None, since=0.0):
        with self.lock:
            return [r for r in self.requests if (path is None or r["path"] == path) and r["t"] >= since]


# --- the daemon and its log ---------------------------------------------------

class DaemonLog:
    """The daemon's standard error, read incrementally (the flood makes it long)."""

    def __init__(self, path):
        self.path = path
        self._offset = 0
        self._partial = b""
        self._lines = []
        self._messages = []

    def lines(self):
        with open(self.path, "rb") as f:
            f.seek(self._offset)
            data = f.read()
        self._offset += len(data)
        parts = (self._partial + data).split(b"\n")
        self._partial = parts.pop()
        for part in parts:
            line = part.decode("utf-8", "replace")
            self._lines.append(line)
            m = LOG_LINE.match(line)
            if m:
                self._messages.append(m.group(7))
        return self._lines

    def messages(self):
        """Messages of the daemon's own lines, date and time prefix checked and removed."""
        self.lines()
        return self._messages

    def count(self, predicate):
        return sum(1 for m in self.messages() if predicate(m))


def children_named(parent, name):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == parent and comm == name:
            found.append(int(entry))
    return found


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Lab:
    def __init__(self, args):
        self.args = args
        self.workdir = args.workdir
        self.log = DaemonLog(os.path.join(self.workdir, "daemon.log"))
        self.receiver = Receiver(self.workdir)
        self.real_receiver = None
        # Samples the daemon holds for its next pcap upload, in order.
        self.pending_samples = []
        self.results = []
        self.fillers_sent = 0
        self.fillers_lost = 0
        self.expected_identified = 0
        self.expected_samples = 0
        self.expected_limit_drops = 0
        self.rss = []
        self.figures = collections.OrderedDict()
        self.t0 = None
        self.daemon = None
        self.sent_pcaps = 0

    # reporting
    def say(self, text):
        elapsed = time.time() - self.t0 if self.t0 else 0.0
        print("[%6.1fs] %s" % (elapsed, text), flush=True)

    def check(self, name, ok, detail=""):
        self.results.append((name, bool(ok), detail))
        self.say("%s %s%s" % ("ok  " if ok else "FAIL", name, (": " + detail) if detail and not ok else ""))
        return bool(ok)

    def fatal(self, name, detail):
        self.check(name, False, detail)
        raise LabAbort(name)

    # sending
    def send(self, frames, name, flush=True, interval=0.0, pps=None, loop=None, path=None):
        frames = list(frames)
        if flush:
            frames += [fx.filler(fx.member_mac(0xff, 1))] * FILLERS_PER_FLUSH
            self.fillers_sent += FILLERS_PER_FLUSH
        if path is None:
            path = os.path.join(self.workdir, "%02d-%s.pcap" % (self.sent_pcaps, name))
            self.sent_pcaps += 1
        fx.write_pcap(path, frames, interval)
        cmd = ["ip", "netns", "exec", self.args.member_ns, "tcpreplay", "-q", "-i", self.args.member_if]
        if pps:
            cmd += ["--pps=%d" % pps]
        else:
            cmd += ["--topspeed"]
        if loop:
            cmd += ["--loop=%d" % loop, "--preload-pcap"]
        cmd.append(path)
        result = subprocess.run(cmd, capture_output=True, text=True)
        if result.returncode != 0:
            self.fatal("tcpreplay of %s" % name, (result.stderr.strip() or result.stdout.strip())[:500])
        for frame in frames:
            if isinstance(frame, fx.Frame) and frame.identified:
                self.expected_identified += 1 * (loop or 1)

    def filler_count(self):
        return self.log.count(lambda m: m == "huh " + fx.FILLER_HUH)

    def wait_processed(self, what, timeout=15.0):
        """Waits until the daemon has classified everything sent before the
        last flush: the first filler of that flush has been logged."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.filler_count() >= self.fillers_sent - self.fillers_lost - (FILLERS_PER_FLUSH - 1):
                return True
            time.sleep(0.2)
        self.fatal("daemon processed %s" % what, "filler lines %d, expected at least %d" %
                   (self.filler_count(), self.fillers_sent - self.fillers_lost - (FILLERS_PER_FLUSH - 1)))

    def alive(self):
        return self.daemon.poll() is None

    def wait_until(self, t):
        while time.time() < t:
            time.sleep(min(0.5, max(0.0, t - time.time())))

    def wait_for(self, predicate, timeout, step=0.2):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(step)
        return predicate()

    def sample_rss(self, stop):
        while not stop.wait(2.0):
            value = rss_kib(self.daemon.pid)
            if value is not None:
                self.rss.append((time.time() - self.t0, value))

    # assertions on uploads
    def check_batch(self, name, request, expected):
        """`expected`: list of (source MAC, label, frame bytes), in order."""
        if request is None:
            return self.check(name + " arrived", False, "no request")
        body = request["body"]
        headers = {k.lower(): v for k, v in request["headers"].items()}
        self.check(name + ": POST application/json with Content-Length",
                   request["method"] == "POST" and headers.get("content-type") == "application/json"
                   and headers.get("content-length") == str(len(body)),
                   "method %s, headers %s" % (request["method"], headers))
        times = [t.decode() for t in re.findall(rb'"TimeDetected":"([^"]*)"', body)]
        if len(times) != len(expected):
            try:
                got = [(r.get("SourceMAC"), r.get("TypeOfBad")) for r in json.loads(body)]
            except ValueError:
                got = body[:300]
            return self.check(name + ": records", False, "expected %d records %s, got %d: %s" %
                              (len(expected), [(m, l) for (m, l, _) in expected], len(times), got))
        records = []
        for (mac, label, data), when in zip(expected, times):
            records.append('{"SourceMAC":"%s","TypeOfBad":"%s","FullPacket":"%s","TimeDetected":"%s",'
                           '"InterfaceAddresses":["%s"],"InterfacePDBixID":0}'
                           % (mac, label, base64.b64encode(data).decode(), when, LAB_PREFIX_ADDRESS))
        wanted = ("[" + ",".join(records) + "]").encode()
        if body != wanted:
            detail = "first difference at byte %d" % next(i for i in range(min(len(body), len(wanted)) + 1)
                                                          if i >= len(body) or i >= len(wanted) or body[i] != wanted[i])
            try:
                for i, (got, exp) in enumerate(zip(json.loads(body), json.loads(wanted))):
                    if got != exp:
                        detail += "; record %d: got %s, expected %s" % (i, got, exp)
                        break
            except ValueError as error:
                detail += "; body is not JSON: %s" % error
            self.check(name + ": %d records, byte for byte" % len(expected), False, detail)
        else:
            self.check(name + ": %d records, byte for byte" % len(expected), True)
        stamps = []
        bad = [t for t in times if not RFC3339_UTC.match(t) or len((RFC3339_UTC.match(t).group(7) or "")) > 6]
        for t in times:
            m = RFC3339_UTC.match(t)
            if m:
                frac = m.group(7) or ""
                stamps.append(calendar.timegm(time.strptime(t[:19], "%Y-%m-%dT%H:%M:%S"))
                              + (int(frac.ljust(9, "0")) / 1e9 if frac else 0))
        in_window = all(self.t0 - 2 <= s <= request["t"] + 2 for s in stamps)
        ordered = all(a <= b for a, b in zip(stamps, stamps[1:]))
        self.check(name + ": TimeDetected RFC 3339 UTC, microsecond precision, capture times in order",
                   not bad and in_window and ordered, "bad %s, in window %s, ordered %s" % (bad[:3], in_window, ordered))
        return body == wanted

    # --- the run -------------------------------------------------------------
    def run(self):
        self.receiver.up()
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
        logfile = open(self.log.path, "wb")
        self.t0 = time.time()
        self.daemon = subprocess.Popen([self.args.daemon], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=logfile, env=env, start_new_session=True)
        logfile.close()
        self.say("daemon %s started, pid %d, log %s" % (self.args.daemon, self.daemon.pid, self.log.path))
        stop = threading.Event()
        sampler = threading.Thread(target=self.sample_rss, args=(stop,), daemon=True)
        sampler.start()
        try:
            self.minute1()
            self.minute2()
            self.minute3()
            self.minute4()
            self.final()
            if self.args.soak > 0:
                self.soak(self.args.soak)
        except LabAbort:
            pass
        finally:
            stop.set()
            if self.daemon.poll() is not None:
                self.check("daemon still running at the end", False, "exit status %s" % self.daemon.returncode)
            # The daemon never stops its tcpdump children; they share its
            # process group, which goes as a whole.
            try:
                os.killpg(self.daemon.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.daemon.wait()
            self.receiver.down()
            if self.real_receiver is not None:
                self.real_receiver.stop()
        return self.summary()

    def stand_up(self):
        dif = self.args.daemon_if
        listening = lambda: [l for l in self.log.lines() if l.startswith("tcpdump: listening on %s," % dif)]  # noqa: E731
        if not self.wait_for(listening, 15):
            self.fatal("tcpdump started by the daemon", "no 'listening on %s' line; log: %s" % (dif, self.log.lines()[-5:]))
        self.figures["tcpdump listening after start"] = "%.1f s" % (time.time() - self.t0)
        # Probe: fillers until the first one comes back through the whole path.
        for attempt in range(10):
            self.send([], "probe")
            if self.wait_for(lambda: self.filler_count() > 0, 3):
                break
        else:
            self.fatal("probe frame seen by the daemon", "no huh line for the probe")
        self.say("capture path up (%d probe rounds)" % (attempt + 1))
        messages = self.log.messages()
        self.check("start-up: one 'Listening on %s and submitting to %s' line (auto-detected interface)" % (dif, KNOWN_ENDPOINT),
                   [m for m in messages if m.startswith("Listening on")] == ["Listening on %s and submitting to %s" % (dif, KNOWN_ENDPOINT)],
                   str([m for m in messages if m.startswith("Listening on")]))
        self.check("start-up: watchdog line", "Enforcing a 100MB limit on this processing" in messages)

    def minute1(self):
        self.stand_up()
        dif = self.args.daemon_if

        # The fixture. What each frame must produce is stated in frames.py.
        fixture = fx.main_fixture(DAEMON_MAC)
        self.send(fixture, "fixture")
        self.wait_processed("the fixture")
        expected_records = [(f.source_mac(), label, f.data) for f in fixture for label in f.labels]
        granted = 0
        samples = []
        for f in fixture:
            if f.kind == fx.UNKNOWN:
                if granted < 10:
                    granted += 1
                    samples.append(f.data)
                else:
                    self.expected_limit_drops += 1
            elif f.kind == fx.EXPERIMENT:
                samples.append(f.data)
        self.expected_samples += len(samples)

        huhs = collections.Counter(m[4:] for m in self.log.messages() if m.startswith("huh ") and m[4:] != fx.FILLER_HUH)
        wanted_huhs = collections.Counter(f.huh for f in fixture if f.kind == fx.HUH)
        self.check("one 'huh' line per malformed frame, with the decoder's text", huhs == wanted_huhs,
                   "got %s, expected %s" % (dict(huhs), dict(wanted_huhs)))

        # 1001 experiment pings: with the fixture's samples before them, the
        # 1001st sample posts the pcap batch. tcpdump hands frames on about
        # once a second (TPACKET_V3 blocks), so the daemon sees each second's
        # pings as one burst; samples never wait for the unknown queue (100),
        # so the pace keeps a burst well below that.
        pings = [fx.ping4(fx.member_mac(2, 1), DAEMON_MAC, fx.MEMBER_IPV4, seq) for seq in range(1, 1002)]
        self.send(pings, "pings", pps=PING_PPS)
        self.expected_samples += len(pings)
        self.wait_processed("the pings", timeout=30)
        uploads = self.wait_for(lambda: self.receiver.received(UNKNOWN_PATH), 10)
        pcap_samples = (samples + pings)[:UNKNOWN_BATCH]
        self.pending_samples = (samples + pings)[UNKNOWN_BATCH:]
        self.check_unknown_upload(uploads, pcap_samples)

        # Blackhole routes, installed by the daemon in its own namespace.
        v4 = run(["ip", "route", "show", "type", "blackhole"], check=False).stdout
        v6 = run(["ip", "-6", "route", "show", "type", "blackhole"], check=False).stdout
        self.check("blackhole routes 198.51.100.0/24 and 2001:db8:ee00::/40 in the daemon's namespace",
                   "198.51.100.0/24" in v4 and "2001:db8:ee00::/40" in v6, "ipv4: %r ipv6: %r" % (v4, v6))

        # Drill: kill tcpdump; a new session must follow and capture go on.
        old = children_named(self.daemon.pid, "tcpdump")
        if len(old) != 1:
            self.fatal("exactly one tcpdump child of the daemon", str(old))
        listening_before = sum(1 for l in self.log.lines() if l.startswith("tcpdump: listening on %s," % dif))
        killed_at = time.time()
        os.kill(old[0], signal.SIGKILL)
        restarted = self.wait_for(
            lambda: sum(1 for l in self.log.lines() if l.startswith("tcpdump: listening on %s," % dif)) > listening_before, 15, 0.05)
        restart_delay = time.time() - killed_at
        # What the killed tcpdump still held in its output buffer is gone.
        self.fillers_lost = self.fillers_sent - self.filler_count()
        new = children_named(self.daemon.pid, "tcpdump")
        self.figures["new tcpdump session after kill -9"] = "%.2f s" % restart_delay
        self.check("kill -9 of tcpdump: a new tcpdump listens within 10 s (pause of 3 s)",
                   restarted and restart_delay < 10 and new and old[0] not in new,
                   "restarted %s after %.1f s, children %s" % (bool(restarted), restart_delay, new))
        after_restart = [
            fx.Frame("LLDP after restart", fx.pad(fx.ethernet("01:80:c2:00:00:0e", fx.member_mac(3, 1), 0x88CC, b"\x02\x07\x04restart")),
                     fx.REPORT, ["LLDP"]),
            fx.Frame("unknown after restart", fx.ethernet(fx.ipv4_multicast_mac("239.1.2.99"), fx.member_mac(3, 2), 0x0800,
                                                           fx.udp4(fx.MEMBER_IPV4, "239.1.2.99", 40000, 9999, b"after-restart")), fx.UNKNOWN),
        ]
        self.send(after_restart, "after-restart")
        self.expected_samples += 1  # the new session starts with a full bucket
        self.pending_samples += [f.data for f in after_restart if f.kind == fx.UNKNOWN]
        self.wait_processed("frames after the restart")
        expected_records += [(f.source_mac(), label, f.data) for f in after_restart for label in f.labels]

        # Batch 1, at the first minute tick.
        batch = self.wait_for(lambda: self.receiver.received(KNOWN_PATH), max(5, self.t0 + 80 - time.time()))
        if not batch:
            self.fatal("batch 1 posted at the first minute tick", "nothing at %s after %.0f s" % (KNOWN_PATH, time.time() - self.t0))
        self.tick1 = batch[0]["t"]
        self.figures["batch 1 arrived after daemon start"] = "%.1f s" % (self.tick1 - self.t0)
        self.check("batch 1: one request", len(batch) == 1, "%d requests" % len(batch))
        self.check_batch("batch 1", batch[0], expected_records)
        self.wait_for(lambda: ("Uploaded %d known bad packets" % len(expected_records)) in self.log.messages(), 5)
        self.check("batch 1: 'Uploaded %d known bad packets'" % len(expected_records),
                   ("Uploaded %d known bad packets" % len(expected_records)) in self.log.messages())

    def check_unknown_upload(self, uploads, expected_frames):
        if not uploads:
            return self.check("pcap upload after 1001 samples", False, "nothing at %s" % UNKNOWN_PATH)
        self.check("pcap upload: exactly one", len(uploads) == 1, "%d uploads" % len(uploads))
        request = uploads[0]
        body = request["body"]
        headers = {k.lower(): v for k, v in request["headers"].items()}
        self.check("pcap upload: POST application/pcap with Content-Length",
                   request["method"] == "POST" and headers.get("content-type") == "application/pcap"
                   and headers.get("content-length") == str(len(body)), str(headers))
        self.check("pcap upload: file header d4c3b2a1 2.4, snap length 65536, Ethernet",
                   body[:24] == struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65536, 1), body[:24].hex())
        try:
            _, records = fx.read_pcap(body)
        except ValueError as error:
            return self.check("pcap upload: well formed", False, str(error))
        self.check("pcap upload: 1001 records", len(records) == 1001, "%d records" % len(records))
        self.check("pcap upload: every record carries exchange LAN %d in its microseconds" % LAB_IXLAN_ID,
                   all(r[1] == LAB_IXLAN_ID for r in records), str(collections.Counter(r[1] for r in records)))
        self.check("pcap upload: seconds are the collector's clock, lengths equal",
                   all(self.t0 - 2 <= r[0] <= request["t"] + 2 and r[2] == r[3] for r in records))
        mismatch = next((i for i, (r, f) in enumerate(zip(records, expected_frames)) if r[4] != f), None)
        self.check("pcap upload: the fixture's unknown and experiment samples in order, then the pings",
                   mismatch is None and len(records) == len(expected_frames),
                   "first difference at record %s" % mismatch)
        line = "Uploaded %s of unknown packets" % byte_count_iec(len(body))
        self.wait_for(lambda: line in self.log.messages(), 5)
        self.check("pcap upload: '%s'" % line, line in self.log.messages())

    def minute2(self):
        # The next batch meets 500, 500, then 200.
        self.receiver.on(KNOWN_PATH, [500, 500])
        huh_before = self.log.count(lambda m: m.startswith("huh ") and m[4:] != fx.FILLER_HUH)
        malformed = fx.malformed_frames(lambda: fx.member_mac(4, 0xee))
        loops = max(1, self.args.flood // len(malformed))
        sent_at = time.time()
        self.send(malformed, "flood", flush=False, loop=loops)
        send_time = time.time() - sent_at
        # Wait until the daemon has worked through what it got of the flood.
        last, stable, deadline = -1, 0, time.time() + 60
        while time.time() < deadline and stable < 3:
            now = self.log.count(lambda m: m.startswith("huh ") and m[4:] != fx.FILLER_HUH)
            stable = stable + 1 if now == last else 0
            last = now
            time.sleep(1)
        self.check("malformed flood: daemon still running", self.alive())
        good = [
            fx.Frame("OSPF after flood", fx.ethernet(fx.ipv4_multicast_mac("224.0.0.5"), fx.member_mac(5, 1), 0x0800,
                                                      fx.ipv4(fx.MEMBER_IPV4, "224.0.0.5", 89, b"\x02\x01\x00\x2c" + bytes(40))), fx.REPORT, ["OSPF"]),
            fx.Frame("mDNS after flood", fx.ethernet(fx.ipv4_multicast_mac("224.0.0.251"), fx.member_mac(5, 2), 0x0800,
                                                      fx.udp4(fx.MEMBER_IPV4, "224.0.0.251", 5353, 5353, bytes(20))), fx.REPORT, ["MDNS"]),
            fx.Frame("STP after flood", fx.ieee8023("01:80:c2:00:00:00", fx.member_mac(5, 3), b"\x42\x42\x03\x00\x00" + bytes(33)), fx.REPORT, ["STP"]),
        ]
        self.send(good, "after-flood")
        self.wait_processed("good frames after the flood")
        # The good frames also push the flood's tail out of tcpdump's buffer.
        logged = self.log.count(lambda m: m.startswith("huh ") and m[4:] != fx.FILLER_HUH) - huh_before
        self.figures["malformed flood"] = "%d frames sent in %.2f s, %d 'huh' lines logged" % (loops * len(malformed), send_time, logged)
        expected = [(f.source_mac(), label, f.data) for f in good for label in f.labels]

        # Batch 2: 500, 500, 200 at the second tick.
        since = self.tick1 + 30
        done = lambda: [r for r in self.receiver.received(KNOWN_PATH, since) if r["status"] == 200]  # noqa: E731
        self.wait_for(done, max(5, self.tick1 + 60 + 20 - time.time()))
        attempts = self.receiver.received(KNOWN_PATH, since)
        self.check("batch 2: answered 500, 500, 200 and sent no more", [r["status"] for r in attempts] == [500, 500, 200],
                   str([r["status"] for r in attempts]))
        if not attempts:
            self.fatal("batch 2 posted", "no request")
        self.tick2 = attempts[0]["t"]
        self.figures["batch 2 attempts after its tick"] = ", ".join("%.1f s" % (r["t"] - self.tick2) for r in attempts)
        self.check("batch 2: the same bytes on every attempt", len({r["body"] for r in attempts}) == 1)
        self.check_batch("batch 2", attempts[-1], expected)
        n = len(expected)
        self.wait_for(lambda: ("Uploaded %d known bad packets" % n) in self.log.messages(), 5)
        lines = [m for m in self.log.messages() if m.startswith("Could not upload %d records" % n) or m == "Uploaded %d known bad packets" % n]
        self.check("batch 2: two 'Could not upload %d records: HTTP 500' lines, then 'Uploaded %d known bad packets'" % (n, n),
                   lines == ["Could not upload %d records: HTTP 500" % n] * 2 + ["Uploaded %d known bad packets" % n], str(lines))

    def minute3(self):
        tick3 = self.tick2 + 60
        # Steady traffic until 14 s before the tick: every second 3 reporting,
        # 2 identified-only, 1 unknown (below the bucket's 2/s) and 1 ping.
        start = time.time()
        seconds = max(5, int(tick3 - 14 - start))
        bursts, expected = [], []
        for k in range(seconds):
            src = lambda j: "02:1a:b0:06:%02x:%02x" % (k, j)  # noqa: E731
            burst = [
                fx.Frame("LLDP", fx.pad(fx.ethernet("01:80:c2:00:00:0e", src(1), 0x88CC, b"\x02\x07\x04steady" + bytes([k]))), fx.REPORT, ["LLDP"]),
                fx.Frame("NTP", fx.ethernet(fx.BROADCAST, src(2), 0x0800, fx.udp4(fx.MEMBER_IPV4, "255.255.255.255", 123, 123, bytes([k]) * 48)), fx.REPORT, ["Broadcast NTP"]),
                fx.Frame("SSDP", fx.ethernet(fx.ipv4_multicast_mac("239.255.255.250"), src(3), 0x0800,
                                             fx.udp4(fx.MEMBER_IPV4, "239.255.255.250", 49152, 1900, b"NOTIFY %d" % k)), fx.REPORT, ["SSDP"]),
                fx.Frame("IGMP", fx.pad(fx.ethernet(fx.ipv4_multicast_mac("224.0.0.1"), src(4), 0x0800,
                                                    fx.ipv4(fx.MEMBER_IPV4, "224.0.0.1", 2, b"\x11\x64\xee\x9b\x00\x00\x00\x00"))), fx.IDENTIFY),
                fx.Frame("0x9998", fx.pad(fx.ethernet(fx.BROADCAST, src(5), 0x9998, bytes([k]))), fx.IDENTIFY),
                fx.Frame("unknown", fx.ethernet(fx.ipv4_multicast_mac("239.1.3.1"), src(6), 0x0800,
                                                fx.udp4(fx.MEMBER_IPV4, "239.1.3.1", 40000, 9999, b"steady %d" % k)), fx.UNKNOWN),
                fx.Frame("ping", fx.ping4(src(7), DAEMON_MAC, fx.MEMBER_IPV4, 5000 + k), fx.EXPERIMENT),
            ]
            bursts.append(burst)
            expected += [(f.source_mac(), label, f.data) for f in burst for label in f.labels]
            self.pending_samples += [f.data for f in burst if f.kind in (fx.UNKNOWN, fx.EXPERIMENT)]
        self.expected_samples += 2 * seconds
        rss_before = rss_kib(self.daemon.pid)
        self.say("steady traffic for %d s (RSS %s KiB)" % (seconds, rss_before))
        self.send_paced(bursts, "steady")
        self.wait_processed("steady traffic")
        rss_after = rss_kib(self.daemon.pid)
        self.figures["RSS across %d s of steady traffic" % seconds] = "%s KiB -> %s KiB" % (rss_before, rss_after)

        # The receiver is down for 20 s, from 8 s before the tick to 12 s
        # after it: the attempts at +0, +1, +3, +6 and +10 s fail, the one at
        # +15 s finds it back.
        self.wait_until(tick3 - 8)
        self.receiver.down()
        self.say("receiver down")
        self.wait_until(tick3 + 12)
        self.receiver.up()
        self.say("receiver up")
        done = self.wait_for(lambda: self.receiver.received(KNOWN_PATH, tick3 - 5), tick3 + 50 - time.time())
        n = len(expected)
        if not done:
            self.fatal("batch 3 delivered within the retry window", "nothing received by %.0f s after the tick" % (time.time() - tick3))
        self.figures["batch 3 delivered after its tick"] = "%.1f s" % (done[0]["t"] - tick3)
        time.sleep(2)
        got = self.receiver.received(KNOWN_PATH, tick3 - 5)
        self.check("batch 3: delivered once after the receiver came back", len(got) == 1 and got[0]["t"] >= tick3 + 12,
                   "%d requests" % len(got))
        self.check_batch("batch 3", got[0], expected)
        self.wait_for(lambda: ("Uploaded %d known bad packets" % n) in self.log.messages(), 5)
        lines = [m for m in self.log.messages() if m.startswith("Could not upload %d records" % n) or m == "Uploaded %d known bad packets" % n]
        failures = lines[:-1]
        self.check("batch 3: transport failure lines, then 'Uploaded %d known bad packets'" % n,
                   lines and lines[-1] == "Uploaded %d known bad packets" % n and failures
                   and all(not f.endswith("HTTP 500") for f in failures),
                   str(lines))
        self.figures["batch 3 failure lines"] = "%d (%s)" % (len(failures), failures[0] if failures else "")

    def minute4(self):
        """The daemon posts to ixsentry-receiver: see the timeline."""
        binary = self.args.receiver
        if not binary or not os.access(binary, os.X_OK):
            self.check("minute 4: ixsentry-receiver next to the daemon (or --receiver)", False,
                       "no executable at %s" % binary)
            return
        phase_start = time.time()
        tick4 = self.tick2 + 120
        messages_before = len(self.log.messages())
        self.receiver.down()
        self.real_receiver = ReceiverProcess(binary, self.workdir, MEMBER_EXPORT, PORT)
        error = self.real_receiver.start()
        self.say("ixsentry-receiver %s" % ("up" if error is None else "did not start"))
        started = self.check("minute 4: ixsentry-receiver on %s reads the member export (2 members)" % KNOWN_ENDPOINT,
                             error is None and ("Member export %s: 2 members" % MEMBER_EXPORT) in self.real_receiver.log(),
                             error or self.real_receiver.log().strip()[-300:])
        try:
            if started:
                self.on_real_receiver(tick4, messages_before)
        finally:
            self.figures["ixsentry-receiver exit status on SIGTERM"] = str(self.real_receiver.stop())
            self.real_receiver = None
            self.receiver.up()
            self.figures["minute 4 (ixsentry-receiver) took"] = "%.1f s" % (time.time() - phase_start)

    def on_real_receiver(self, tick4, messages_before):
        member, second, v4 = MEMBER_MAC, "02:1a:b0:08:00:01", fx.MEMBER_IPV4
        ospf = lambda k: fx.Frame("member OSPF", fx.ethernet(fx.ipv4_multicast_mac("224.0.0.5"), member, 0x0800, fx.ipv4(  # noqa: E731
            v4, "224.0.0.5", 89, b"\x02\x01\x00\x2c" + bytes([k]) * 40)), fx.REPORT, ["OSPF"])
        lldp = lambda k: fx.Frame("member LLDP", fx.pad(fx.ethernet("01:80:c2:00:00:0e", member, 0x88CC,  # noqa: E731
                                                                     b"\x02\x07\x04member" + bytes([k]))), fx.REPORT, ["LLDP"])
        offences = [
            ospf(1), lldp(1), ospf(2),
            fx.Frame("member mDNS", fx.ethernet(fx.ipv4_multicast_mac("224.0.0.251"), member, 0x0800,
                                                fx.udp4(v4, "224.0.0.251", 5353, 5353, bytes(12) + b"\x06member\x00")), fx.REPORT, ["MDNS"]),
            lldp(2),
            fx.Frame("member mDNS port to LLMNR port", fx.ethernet(fx.ipv4_multicast_mac("224.0.0.252"), member, 0x0800,
                                                                   fx.udp4(v4, "224.0.0.252", 5353, 5355, bytes(16))), fx.REPORT, ["MDNS", "LLMNR"]),
            ospf(3),
            fx.Frame("second member STP", fx.ieee8023("01:80:c2:00:00:00", second, b"\x42\x42\x03\x00\x00" + bytes(33)), fx.REPORT, ["STP"]),
            fx.Frame("unlisted DHCP discover", fx.ethernet(fx.BROADCAST, UNLISTED_MAC, 0x0800,
                                                          fx.udp4("0.0.0.0", "255.255.255.255", 68, 67, b"\x01\x01\x06\x00" + bytes(240))),
                     fx.REPORT, ["DHCPv4"]),
        ]
        unknowns = [fx.Frame("member unknown", fx.ethernet(fx.ipv4_multicast_mac("239.1.5.1"), member, 0x0800,
                                                           fx.udp4(v4, "239.1.5.1", 40000, 9999, b"member %d" % k)), fx.UNKNOWN)
                    for k in range(2)]
        self.send(offences + unknowns, "members")
        self.wait_processed("the members' frames")
        if time.time() > tick4 - 3:
            self.fatal("minute 4: the members' frames classified before the tick", "%.1f s before it" % (tick4 - time.time()))
        # Pings of the lab member fill the daemon's pcap batch, so that it is
        # posted to this receiver.
        count = UNKNOWN_BATCH - len(self.pending_samples) - len(unknowns)
        if count < 1:
            self.fatal("minute 4: the pcap batch is not full yet", "%d samples pending" % len(self.pending_samples))
        pings = [fx.ping4(member, DAEMON_MAC, v4, seq, ident=0x1ab4) for seq in range(1, count + 1)]
        self.send(pings, "member-pings", pps=PING_PPS)
        self.expected_samples += len(unknowns) + len(pings)
        samples = self.pending_samples + [f.data for f in unknowns] + pings
        self.pending_samples = []
        self.wait_processed("the lab member's pings", timeout=30)

        uploads = lambda: [m for m in self.log.messages()[messages_before:]  # noqa: E731
                           if m.startswith("Uploaded ") or m.startswith("Could not upload")]
        pcap_line = "Uploaded %s of unknown packets" % byte_count_iec(24 + sum(16 + len(s) for s in samples))
        self.wait_for(lambda: pcap_line in uploads(), 10)
        status, body = self.api("/api/pcap?kind=unknown&limit=100000")
        try:
            records = fx.read_pcap(body)[1] if status == 200 else []
        except ValueError as error:
            records, status = [], "pcap: %s" % error
        self.check("minute 4: the pcap upload is stored: %d samples in the order taken, exchange %d in each record"
                   % (UNKNOWN_BATCH, LAB_IXLAN_ID),
                   [r[4] for r in records] == samples and all(r[1] == LAB_IXLAN_ID for r in records),
                   "status %s, %d records, exchanges %s, first difference at %s" % (
                       status, len(records), dict(collections.Counter(r[1] for r in records)),
                       next((i for i, (r, s) in enumerate(zip(records, samples)) if r[4] != s), None)))
        listing = self.api_json("/api/frames?kind=unknown&limit=10000") or []
        wrong = [f for f in listing if f.get("exchange") != LAB_IXLAN_ID or f.get("label") != "unknown"
                 or f.get("member") != EXPORT_MEMBERS.get(f.get("mac"))]
        from_member = sum(1 for f in listing if f.get("mac") == member)
        self.check("minute 4: /api/frames: %d unknown samples on exchange %d, the lab member's %d attributed to AS%d"
                   % (UNKNOWN_BATCH, LAB_IXLAN_ID, len(unknowns) + len(pings), EXPORT_MEMBERS[member]["asn"]),
                   len(listing) == UNKNOWN_BATCH and not wrong and from_member == len(unknowns) + len(pings),
                   "%d listed, %d from the lab member, first wrong %s" % (len(listing), from_member, wrong[:1]))

        # Batch 4, at the next tick.
        expected = [(f.source_mac(), label, f.data) for f in offences for label in f.labels]
        n = len(expected)
        known_line = "Uploaded %d known bad packets" % n
        self.wait_for(lambda: known_line in uploads(), max(5, tick4 + 20 - time.time()))
        self.figures["batch 4 logged as uploaded after its tick"] = "%.1f s" % (time.time() - tick4)
        listing = self.api_json("/api/frames?kind=known-bad&limit=10000") or []
        got = [(f.get("mac"), f.get("label"), f.get("exchange"), f.get("member")) for f in reversed(listing)]
        want = [(mac, label, LAB_IXLAN_ID, EXPORT_MEMBERS.get(mac)) for mac, label, _ in expected]
        status, body = self.api("/api/pcap?kind=known-bad&limit=100000")
        try:
            frames = [r[4] for r in fx.read_pcap(body)[1]] if status == 200 else []
        except ValueError:
            frames = []
        self.check("batch 4 at the receiver: %d records with their labels, bytes and exchange %d, members by MAC"
                   % (n, LAB_IXLAN_ID),
                   got == want and frames == [data for _, _, data in expected],
                   "got %s, expected %s; %d frames, bytes equal %s" % (got, want, len(frames),
                                                                      frames == [data for _, _, data in expected]))
        offenders = self.api_json("/api/offenders") or {}
        exchanges = [e.get("exchange") for e in offenders.get("exchanges", [])]
        got = {o["mac"]: (o.get("member"), o.get("count"), o.get("labels"))
               for e in offenders.get("exchanges", []) for o in e.get("offenders", [])}
        labels = collections.defaultdict(collections.Counter)
        for mac, label, _ in expected:
            labels[mac][label] += 1
        want = {mac: (EXPORT_MEMBERS.get(mac), sum(c.values()), dict(c)) for mac, c in labels.items()}
        self.check("minute 4: /api/offenders: exchange %d only; %s; AS%d by its MAC; %s with no member" % (
                       LAB_IXLAN_ID, "AS%d %r with %s" % (EXPORT_MEMBERS[member]["asn"], EXPORT_MEMBERS[member]["name"],
                                                         ", ".join("%s %d" % kv for kv in sorted(want[member][2].items()))),
                       EXPORT_MEMBERS[second]["asn"], UNLISTED_MAC),
                   exchanges == [LAB_IXLAN_ID] and got == want, "exchanges %s, got %s, expected %s" % (exchanges, got, want))
        only = self.api_json("/api/offenders?asn=%d" % EXPORT_MEMBERS[member]["asn"]) or {}
        macs = [o["mac"] for e in only.get("exchanges", []) for o in e.get("offenders", [])]
        self.check("minute 4: /api/offenders?asn=%d keeps the lab member's MAC alone" % EXPORT_MEMBERS[member]["asn"],
                   macs == [member], str(macs))

        want = {
            'ixsentry_receiver_batches_total{kind="known-bad"}': 1,
            'ixsentry_receiver_batches_total{kind="unknown"}': 1,
            'ixsentry_receiver_records_total{kind="known-bad"}': n,
            'ixsentry_receiver_records_total{kind="unknown"}': UNKNOWN_BATCH,
            "ixsentry_receiver_stored_batches": 2,
            "ixsentry_receiver_stored_frames": n + UNKNOWN_BATCH,
            "ixsentry_receiver_store_failures_total": 0,
        }
        # The stored_* figures are counted every 10 s rather than at each
        # scrape: wait for a count made after both uploads.
        deadline = time.time() + 25
        while True:
            status, body = self.api("/metrics")
            values = metric_values(body.decode("utf-8", "replace")) if status == 200 else {}
            if {k: values.get(k) for k in want} == want or time.time() > deadline:
                break
            time.sleep(1)
        refused = {k: v for k, v in values.items() if k.startswith("ixsentry_receiver_rejects_total") and v != 0}
        self.check("minute 4: /metrics: one batch of each kind, %d + %d records stored, nothing refused" % (n, UNKNOWN_BATCH),
                   {k: values.get(k) for k in want} == want and not refused
                   and any(k.startswith("ixsentry_receiver_rejects_total") for k in values),
                   "status %s, got %s, refused %s" % (status, {k: values.get(k) for k in want}, refused))
        time.sleep(1)
        self.check("minute 4: the daemon posted each upload once ('%s', then '%s'), no failure" % (pcap_line, known_line),
                   uploads() == [pcap_line, known_line], str(uploads()))

    def api(self, path):
        """(status, body) from ixsentry-receiver; (None, the error) when it does not answer."""
        try:
            return self.real_receiver.get(path)
        except OSError as error:
            return None, str(error).encode()

    def api_json(self, path):
        status, body = self.api(path)
        try:
            return json.loads(body) if status == 200 else None
        except ValueError:
            return None

    def send_paced(self, bursts, name):
        """Sends one burst per second, each at line rate, the last one
        followed by a flush. One short tcpreplay per burst: tcpreplay's own
        timing would spin on a CPU for the whole time."""
        path = os.path.join(self.workdir, "%02d-%s.pcap" % (self.sent_pcaps, name))
        self.sent_pcaps += 1
        begin = time.time()
        for i, burst in enumerate(bursts):
            self.wait_until(begin + i)
            self.send(burst, name, flush=(i == len(bursts) - 1), path=path)

    def final(self):
        # Everything sent has been classified; the next statistics line
        # closes the books.
        count = lambda: sum(1 for m in self.log.messages() if STATS_LINE.match(m))  # noqa: E731
        before = count()
        self.wait_for(lambda: count() > before, 15)
        stats = [STATS_LINE.match(m) for m in self.log.messages() if STATS_LINE.match(m)]
        values = [tuple(int(x) for x in m.groups()) for m in stats]
        self.check("statistics lines: one per 10 s, rates are the deltas divided by 10",
                   values and all(v[1] == v[0] // 10 and v[3] == v[2] // 10 for v in values)
                   and len(values) >= int((time.time() - self.t0) / 10.5),
                   "%d lines in %.0f s" % (len(values), time.time() - self.t0))
        totals = [sum(v[i] for v in values) for i in (0, 2, 4, 5)]
        wanted = [self.expected_identified, self.expected_samples, 0, self.expected_limit_drops]
        self.check("statistics lines add up: Identified %d, Unknown %d, Drops Q %d, L %d" % tuple(wanted), totals == wanted,
                   "got Identified %d, Unknown %d, Drops Q %d, L %d" % tuple(totals))
        self.check("no 'RAM usage too high' line", "RAM usage too high, ending process" not in self.log.messages())

    def soak(self, seconds):
        """Heavier steady traffic: every second 150 reporting, 100
        identified-only, 50 unknown and 50 experiment frames (350 frames/s;
        about 9000 records per minute batch; a pcap upload about every 20 s)."""
        pid = self.daemon.pid
        start = time.time()
        first = len(self.rss)
        bursts = []
        for k in range(seconds * 50):
            if k % 50 == 0:
                bursts.append([])
            src = lambda j: "02:1a:b0:07:%02x:%02x" % (k & 0xFF, j)  # noqa: E731
            bursts[-1] += [
                fx.Frame("LLDP", fx.pad(fx.ethernet("01:80:c2:00:00:0e", src(1), 0x88CC, b"\x02\x07\x04soak" + struct.pack("!I", k))), fx.REPORT, ["LLDP"]),
                fx.Frame("OSPF", fx.ethernet(fx.ipv4_multicast_mac("224.0.0.5"), src(2), 0x0800,
                                             fx.ipv4(fx.MEMBER_IPV4, "224.0.0.5", 89, struct.pack("!I", k) + bytes(40))), fx.REPORT, ["OSPF"]),
                fx.Frame("MDNS", fx.ethernet(fx.ipv4_multicast_mac("224.0.0.251"), src(3), 0x0800,
                                             fx.udp4(fx.MEMBER_IPV4, "224.0.0.251", 5353, 5353, struct.pack("!I", k) + bytes(60))), fx.REPORT, ["MDNS"]),
                fx.Frame("IGMP", fx.pad(fx.ethernet(fx.ipv4_multicast_mac("224.0.0.1"), src(4), 0x0800,
                                                    fx.ipv4(fx.MEMBER_IPV4, "224.0.0.1", 2, b"\x11\x64\xee\x9b\x00\x00\x00\x00"))), fx.IDENTIFY),
                fx.Frame("0x9998", fx.pad(fx.ethernet(fx.BROADCAST, src(5), 0x9998, struct.pack("!I", k))), fx.IDENTIFY),
                fx.Frame("unknown", fx.ethernet(fx.ipv4_multicast_mac("239.1.4.1"), src(6), 0x0800,
                                                fx.udp4(fx.MEMBER_IPV4, "239.1.4.1", 40000, 9999, struct.pack("!I", k))), fx.UNKNOWN),
                fx.Frame("ping", fx.ping4(src(7), DAEMON_MAC, fx.MEMBER_IPV4, k & 0xFFFF), fx.EXPERIMENT),
            ]
        self.say("soak: %d s of steady traffic, RSS %s KiB" % (seconds, rss_kib(pid)))
        self.send_paced(bursts, "soak")
        self.wait_processed("the soak traffic", timeout=30)
        time.sleep(65)  # the last minute's batch is posted and released
        samples = self.rss[first:]
        if samples:
            values = [v for _, v in samples]
            self.figures["soak RSS (VmRSS, not live heap) over %.0f s" % (time.time() - start)] = (
                "start %d KiB, min %d, max %d, end %d KiB; first third max %d, last third max %d"
                % (values[0], min(values), max(values), values[-1],
                   max(values[:max(1, len(values) // 3)]), max(values[-max(1, len(values) // 3):])))
        known = self.receiver.received(KNOWN_PATH, start)
        unknown = self.receiver.received(UNKNOWN_PATH, start)
        self.figures["soak uploads"] = "%d JSON batches (%s records), %d pcap files" % (
            len(known), "/".join(str(r["body"].count(b'"SourceMAC"')) for r in known), len(unknown))
        self.check("soak: daemon still running", self.alive())

    def summary(self):
        failed = [r for r in self.results if not r[1]]
        self.figures["lab run time"] = "%.0f s" % (time.time() - self.t0)
        if self.rss:
            values = [v for _, v in self.rss]
            self.figures["daemon RSS (VmRSS, not live heap), sampled every 2 s"] = (
                "first %d KiB at %.0f s, min %d, max %d, last %d KiB at %.0f s (%d samples)"
                % (self.rss[0][1], self.rss[0][0], min(values), max(values), self.rss[-1][1], self.rss[-1][0], len(values)))
        print("\nfigures:")
        for k, v in self.figures.items():
            print("  %s: %s" % (k, v))
        with open(os.path.join(self.workdir, "rss.tsv"), "w") as f:
            for at, v in self.rss:
                f.write("%.1f\t%d\n" % (at, v))
        print("\n%d checks, %d failed" % (len(self.results), len(failed)))
        for name, _, detail in failed:
            print("  FAIL %s: %s" % (name, detail))
        return 1 if failed else 0


class LabAbort(Exception):
    pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="path of the ixsentry binary")
    parser.add_argument("--receiver", help="path of the ixsentry-receiver binary (default: the one built or "
                                           "installed next to the daemon)")
    parser.add_argument("--keep", action="store_true", help="keep the lab's files also on success")
    parser.add_argument("--flood", type=int, default=40000, help="malformed frames sent at line rate")
    parser.add_argument("--soak", type=int, default=0, help="seconds of steady traffic after the checks, RSS sampled")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--daemon-if", help=argparse.SUPPRESS)
    parser.add_argument("--member-ns", help=argparse.SUPPRESS)
    parser.add_argument("--member-if", help=argparse.SUPPRESS)
    parser.add_argument("--workdir", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.inner:
        return outer(args)
    return Lab(args).run()


if __name__ == "__main__":
    sys.exit(main())
