#!/usr/bin/env python3
"""Storm lab: the real daemon and tcpdump on the lab's veth link, first under
bursts of experiment replies among other unknown frames, then under a
three-minute flood of one member's OSPF hellos at the highest rate tcpreplay
reaches, with the endpoint down across one minute tick.

The namespaces, the veth link and the daemon's command line are the main
lab's (lab.py); this scenario runs after it with a daemon of its own.

Timeline:
  bursts  1,100 pings to the experiment host among 3,000 other unknown frames
          at 1,500 frames/s, then exactly as many further pings as complete a
          second pcap upload: both uploads together must hold every ping, and
          the queue drops (Drops Q) and limiter drops (L) must account for
          the other frames alone. About 20 s.
  storm   OSPF hellos from one MAC with --topspeed for 180 s. The recording
          receiver is down from 10 s before the second minute tick of the
          storm to 30 s after it. 15 s after that tick the flood pauses for a
          moment and a quiet member sends one CDP frame. Every minute's batch
          must arrive, the CDP record in its minute's batch, and the records
          delivered plus those declared withheld must add up to what the
          daemon logged, minute by minute and over the whole run. The
          daemon's RSS is sampled every second and reported.

Run through tests/lab/run_storm_lab.sh; exits 0 on success, 1 on failure and
77 when it cannot run here.
"""

import argparse
import base64
import collections
import hashlib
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
import lab  # noqa: E402
import netns  # noqa: E402

STORM_MAC = "02:1a:b0:0a:00:01"
QUIET_MAC = "02:1a:b0:0a:00:02"
BURST_PINGS = 1100
BURST_OTHERS = 3000
BURST_PPS = 1500
TOP_UP_PPS = 500
STORM_SECONDS = 180
STORM_DISTINCT_FRAMES = 1000
# The endpoint is down from 10 s before a tick to 30 s after it. The upload
# attempts of the minute's first body fall at +0, +1, +3, +6, +10, +15, +21,
# +28, +36 and +45 s after the tick, so the one at +36 s finds it back; an
# endpoint down for a whole minute would outlast that retry window of about
# 45 s and the minute would be given up.
DOWN_BEFORE_TICK = 10
DOWN_AFTER_TICK = 30
CDP_AFTER_TICK = 15
BODY_LIMIT = 4_000_000
MINUTE = 60

WITHHELD_LINE = re.compile(r"^Withheld (\d+) known bad packets of the last minute over the storm limits \(kept (\d+)\): (.*)$")
UPLOADED_LINE = re.compile(r"^Uploaded (\d+) known bad packets$")
TCPDUMP_STATS = re.compile(r"^tcpdump: (\d+) packets captured, (\d+) packets received by filter, (\d+) packets dropped by kernel$")


# --- outer part: the namespaces, then the scenario inside the daemon's one --

def outer(args):
    if os.geteuid() != 0:
        print("SKIP: the storm lab needs root (network namespaces, tcpdump)")
        return lab.SKIP
    for tool in ("ip", "tcpdump", "tcpreplay"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            return lab.SKIP
    daemon = os.path.abspath(args.daemon)
    if not os.access(daemon, os.X_OK):
        print("FAIL: no daemon binary at %s" % daemon)
        return 1
    tag = str(os.getpid())

    def stand_up(daemon_end, member_end, workdir):
        daemon_end.configure(lab.DAEMON_MAC, lab.LAB_PREFIX_ADDRESS)
        member_end.configure(lab.MEMBER_MAC, lab.MEMBER_ADDRESS)
        inner_cmd = ["ip", "netns", "exec", daemon_end.namespace, sys.executable, os.path.abspath(__file__), "--inner",
                     "--daemon", daemon, "--daemon-if", daemon_end.interface, "--member-ns", member_end.namespace,
                     "--member-if", member_end.interface, "--workdir", workdir]
        return subprocess.run(inner_cmd).returncode

    return netns.run_on_link("storm lab", (("ixstorm-d-" + tag, "ixsd" + tag), ("ixstorm-m-" + tag, "ixsm" + tag)),
                             args.keep, stand_up)


# --- the receiver --------------------------------------------------------------

class TallyingReceiver:
    """Both endpoints on 127.0.0.1:9990, always answering 200, able to go
    down. A storm minute posts tens of megabytes of JSON, so known-bad bodies
    are tallied as they arrive (records per source MAC and label, the quiet
    members' records whole, a digest to spot a body posted twice) instead of
    being kept; pcap uploads are small and kept whole."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.server = None

    def up(self):
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = self.headers.get("Content-Length")
                body = self.rfile.read(int(length)) if length is not None else b""
                entry = {"t": time.time(), "path": self.path, "size": len(body),
                         "headers": {k.lower(): v for k, v in self.headers.items()},
                         "digest": hashlib.sha256(body).hexdigest()}
                if self.path == lab.KNOWN_PATH:
                    entry.update(tally_json(body))
                else:
                    entry["body"] = body
                with receiver.lock:
                    receiver.requests.append(entry)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True

            def log_message(self, *a):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", lab.PORT), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def down(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def received(self, path, since=0.0):
        with self.lock:
            return [r for r in self.requests if r["path"] == path and r["t"] >= since]


def tally_json(body):
    try:
        records = json.loads(body)
    except ValueError as error:
        return {"well_formed": False, "error": str(error), "records": 0, "pairs": collections.Counter(), "others": []}
    if not isinstance(records, list) or not all(isinstance(r, dict) for r in records):
        return {"well_formed": False, "error": "not an array of objects", "records": 0,
                "pairs": collections.Counter(), "others": []}
    pairs = collections.Counter((r.get("SourceMAC"), r.get("TypeOfBad")) for r in records)
    others = [r for r in records if r.get("SourceMAC") != STORM_MAC]
    return {"well_formed": True, "records": len(records), "pairs": pairs, "others": others}


# --- the scenario ----------------------------------------------------------------

class StormLab(lab.Lab):
    def __init__(self, args):
        super().__init__(args)
        self.receiver = TallyingReceiver()
        self.rss_each_second = []

    def sample_rss(self, stop):
        while not stop.wait(1.0):
            value = lab.rss_kib(self.daemon.pid)
            if value is not None:
                self.rss_each_second.append((time.time() - self.t0, value))

    def stats(self):
        """Identified, Unknown, Drops Q and Drops L summed over the statistics lines so far."""
        values = [tuple(int(x) for x in m.groups()) for m in map(lab.STATS_LINE.match, self.log.messages()) if m]
        return {"lines": len(values), "identified": sum(v[0] for v in values), "unknown": sum(v[2] for v in values),
                "drops_q": sum(v[4] for v in values), "drops_l": sum(v[5] for v in values)}

    def next_stats_line(self):
        before = self.stats()["lines"]
        if not self.wait_for(lambda: self.stats()["lines"] > before, 15):
            self.fatal("a statistics line every 10 s", "none for 15 s")
        return self.stats()

    def timed_messages(self):
        """(wall-clock second, message) of the daemon's own lines."""
        out = []
        for line in self.log.lines():
            m = lab.LOG_LINE.match(line)
            if m:
                stamp = time.mktime(time.strptime(" ".join(m.groups()[:6]), "%Y %m %d %H %M %S"))
                out.append((stamp, m.group(7)))
        return out

    def run(self):
        self.receiver.up()
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
        with open(self.log.path, "wb") as logfile:
            self.t0 = time.time()
            self.daemon = subprocess.Popen([self.args.daemon], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=logfile, env=env, start_new_session=True)
        self.say("daemon %s started, pid %d, log %s" % (self.args.daemon, self.daemon.pid, self.log.path))
        stop = threading.Event()
        threading.Thread(target=self.sample_rss, args=(stop,), daemon=True).start()
        try:
            self.stand_up()
            self.bursts()
            self.storm()
        except lab.LabAbort:
            pass
        finally:
            stop.set()
            if self.daemon.poll() is not None:
                self.check("daemon still running at the end", False, "exit status %s" % self.daemon.returncode)
            try:
                os.killpg(self.daemon.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.daemon.wait()
            self.receiver.down()
        if self.rss_each_second:
            values = [v for _, v in self.rss_each_second]
            peak_at = max(self.rss_each_second, key=lambda s: s[1])[0]
            self.figures["daemon RSS (VmRSS), sampled every second"] = (
                "first %d KiB, peak %d KiB at %.0f s, last %d KiB (%d samples)"
                % (values[0], max(values), peak_at, values[-1], len(values)))
            with open(os.path.join(self.workdir, "rss-each-second.tsv"), "w") as f:
                for at, v in self.rss_each_second:
                    f.write("%.1f\t%d\n" % (at, v))
        return self.summary()

    # --- experiment replies in bursts ----------------------------------------
    def bursts(self):
        v4 = fx.MEMBER_IPV4
        pings = [fx.ping4(fx.member_mac(0x0b, 1), lab.DAEMON_MAC, v4, seq, ident=0x1ab5) for seq in range(1, BURST_PINGS + 1)]
        others = [fx.ethernet(fx.ipv4_multicast_mac("239.1.6.1"), fx.member_mac(0x0b, 2), 0x0800,
                              fx.udp4(v4, "239.1.6.1", 40000, 9999, b"other %d" % k)) for k in range(BURST_OTHERS)]
        # The pings spread evenly among the other frames.
        wave, p, o = [], iter(pings), iter(others)
        total = BURST_PINGS + BURST_OTHERS
        for i in range(total):
            ping_here = (i + 1) * BURST_PINGS // total > i * BURST_PINGS // total
            wave.append(next(p) if ping_here else next(o))
        before = self.stats()
        self.send(wave, "bursts", pps=BURST_PPS)
        self.wait_processed("the bursts", timeout=30)
        # The collector takes the last samples off the queue a moment later;
        # the next statistics line has them all.
        time.sleep(1)
        after = self.next_stats_line()
        sampled = after["unknown"] - before["unknown"]
        drops_q = after["drops_q"] - before["drops_q"]
        drops_l = after["drops_l"] - before["drops_l"]
        self.figures["bursts: statistics over the wave"] = "Unknown %d, Drops Q %d, Drops L %d" % (sampled, drops_q, drops_l)
        if not lab.UNKNOWN_BATCH < sampled < 2 * lab.UNKNOWN_BATCH:
            self.fatal("bursts: samples between one and two pcap uploads", "%d samples" % sampled)

        # Exactly as many further pings as fill the second pcap upload: then
        # every sample of the wave has been posted and none waits for the
        # hourly upload.
        top_up = [fx.ping4(fx.member_mac(0x0b, 3), lab.DAEMON_MAC, v4, seq, ident=0x1ab6)
                  for seq in range(1, 2 * lab.UNKNOWN_BATCH - sampled + 1)]
        self.send(top_up, "top-up-pings", pps=TOP_UP_PPS)
        self.wait_processed("the top-up pings", timeout=30)
        uploads = self.wait_for(lambda: len(self.receiver.received(lab.UNKNOWN_PATH)) >= 2 or None, 15)
        time.sleep(1)
        uploads = self.receiver.received(lab.UNKNOWN_PATH)
        try:
            parsed = [fx.read_pcap(u["body"])[1] for u in uploads]
        except ValueError as error:
            return self.check("bursts: pcap uploads well formed", False, str(error))
        self.check("bursts: two pcap uploads of %d samples each" % lab.UNKNOWN_BATCH,
                   [len(r) for r in parsed] == [lab.UNKNOWN_BATCH] * 2, str([len(r) for r in parsed]))
        samples = [r[4] for records in parsed for r in records]
        ping_set, other_set, top_set = set(pings), set(others), set(top_up)
        wave_pings = [s for s in samples if s in ping_set]
        wave_others = [s for s in samples if s in other_set]
        strays = [s for s in samples if s not in ping_set and s not in other_set and s not in top_set]
        self.check("bursts: all %d experiment pings of the wave uploaded, once each and in order" % BURST_PINGS,
                   wave_pings == pings, "%d of them, %d distinct" % (len(wave_pings), len(set(wave_pings))))
        self.check("bursts: all %d top-up pings uploaded" % len(top_up),
                   [s for s in samples if s in top_set] == top_up and not strays,
                   "%d top-up pings, %d samples of neither kind" % (sum(1 for s in samples if s in top_set), len(strays)))
        # Each other frame was sampled, refused by the limiter or dropped at
        # the full queue; if a ping had been dropped at the queue, Drops Q
        # would exceed what the other frames leave for it.
        self.check("bursts: Drops Q %d and L %d hold only other frames: %d sampled + Q + L = %d"
                   % (drops_q, drops_l, len(wave_others), BURST_OTHERS),
                   len(wave_others) + drops_q + drops_l == BURST_OTHERS and sampled == BURST_PINGS + len(wave_others),
                   "%d other frames sampled, %d samples in all" % (len(wave_others), sampled))
        self.figures["bursts: pcap uploads"] = "%d, with %d wave pings, %d other frames, %d top-up pings" % (
            len(uploads), len(wave_pings), len(wave_others), len(top_up))

    # --- the storm ----------------------------------------------------------
    def storm(self):
        path = os.path.join(self.workdir, "storm.pcap")
        hellos = [fx.ethernet(fx.ipv4_multicast_mac("224.0.0.5"), STORM_MAC, 0x0800,
                              fx.ipv4(fx.MEMBER_IPV4, "224.0.0.5", 89, b"\x02\x01\x00\x2c" + struct.pack("!I", k) + bytes(36)))
                  for k in range(STORM_DISTINCT_FRAMES)]
        fx.write_pcap(path, hellos)
        cdp = fx.Frame("quiet member CDP", fx.ieee8023("01:00:0c:cc:cc:cc", QUIET_MAC,
                                                      b"\xaa\xaa\x03\x00\x00\x0c\x20\x00\x02\xb4" + bytes(30)), fx.REPORT, ["CDP"])
        before = self.stats()
        rx_before = self.veth_rx()
        tcpdump_before = self.tcpdump_counters()
        fillers_before = self.fillers_sent
        cmd = ["ip", "netns", "exec", self.args.member_ns, "tcpreplay", "-i", self.args.member_if, "--topspeed",
               "--loop=0", "--preload-pcap", "--duration=%d" % STORM_SECONDS, "--no-flow-stats", path]
        out_path = os.path.join(self.workdir, "storm-tcpreplay.txt")
        with open(out_path, "w") as out:
            flood = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        started = time.time()
        self.say("storm: %s for %d s" % (" ".join(cmd[4:]), STORM_SECONDS))
        paused = 0.0
        try:
            first = self.wait_for(lambda: self.receiver.received(lab.KNOWN_PATH), MINUTE + 15)
            if not first:
                self.fatal("storm: a batch at the first minute tick", "nothing in %d s" % (MINUTE + 15))
            tick1 = first[0]["t"]
            tick2 = tick1 + MINUTE
            self.wait_until(tick2 - DOWN_BEFORE_TICK)
            self.receiver.down()
            self.say("receiver down")
            # The quiet member's frame: the flood halts while it passes, so that
            # the kernel's ring, full in a flood, cannot drop it before tcpdump
            # sees it.
            self.wait_until(tick2 + CDP_AFTER_TICK)
            pause_start = time.time()
            flood.send_signal(signal.SIGSTOP)
            time.sleep(1.5)
            cdp_sent = time.time()
            self.send([cdp], "cdp")
            self.wait_processed("the quiet member's CDP frame")
            flood.send_signal(signal.SIGCONT)
            paused = time.time() - pause_start
            self.say("CDP frame sent, flood paused %.1f s" % paused)
            self.wait_until(tick2 + DOWN_AFTER_TICK)
            self.receiver.up()
            self.say("receiver up")
            flood.wait(timeout=STORM_SECONDS + 60)
        finally:
            if flood.poll() is None:
                flood.kill()
                flood.wait()
        ended = time.time()
        # tcpdump keeps the last few kilobytes of the flood in its output
        # buffer until more frames push them out.
        self.send([], "flush")
        self.wait_processed("the flood's tail")
        with open(out_path) as f:
            report = f.read()
        self.check("storm: tcpreplay ran to its end", flood.returncode == 0, report[-400:])
        rated = re.search(r"Rated: ([\d.]+) Bps, ([\d.]+) Mbps, ([\d.]+) pps", report)
        actual = re.search(r"Actual: (\d+) packets \((\d+) bytes\) sent in ([\d.]+) seconds", report)
        successful = re.search(r"Successful packets:\s+(\d+)", report)
        sent = int(successful.group(1)) if successful else None
        self.figures["storm: tcpreplay"] = "%s packets sent in %s s (%s Mbps, %s pps, including a %.1f s pause)" % (
            actual.group(1) if actual else "?", actual.group(3) if actual else "?",
            rated.group(2) if rated else "?", rated.group(3) if rated else "?", paused)
        self.figures["storm: frames received on the daemon's veth end"] = str(self.veth_rx() - rx_before)

        # The batch of the minute the flood ended in, at the first tick after
        # the tail the daemon still had in its pipe.
        last_tick = tick1 + MINUTE * max(0, int((ended + 3 - tick1) // MINUTE) + 1)
        self.wait_for(lambda: self.receiver.received(lab.KNOWN_PATH, last_tick - 5), max(5, last_tick + 20 - time.time()))
        time.sleep(3)  # the minute's further bodies
        totals = self.next_stats_line()
        tcpdump_after = self.tcpdump_counters()
        self.check("storm: the daemon is alive, no 'RAM usage too high' line",
                   self.alive() and "RAM usage too high, ending process" not in self.log.messages())
        identified = totals["identified"] - before["identified"]
        self.figures["storm: frames identified by the daemon"] = "%d (%.0f/s over %.0f s)" % (
            identified, identified / (ended - started), ended - started)
        if tcpdump_before and tcpdump_after:
            captured, received, dropped = (a - b for a, b in zip(tcpdump_after, tcpdump_before))
            self.figures["storm: tcpdump counters over the storm"] = (
                "%d received by filter, %d captured, %d dropped by kernel (%.1f%% of tcpreplay's %s)"
                % (received, captured, dropped, 100.0 * dropped / max(1, sent or received), sent))
            # Apart from the fillers, every frame tcpdump captured in the
            # storm was the flood's or the CDP frame, and the daemon must
            # have identified each one: what the kernel dropped is not the
            # daemon's doing, what tcpdump handed over is.
            fillers = self.fillers_sent - fillers_before
            self.check("storm: the daemon identified every frame tcpdump captured but the %d fillers" % fillers,
                       identified == captured - fillers, "identified %d, captured %d" % (identified, captured))
        else:
            self.check("storm: tcpdump's counters logged on SIGUSR1", False, "before %s, after %s" % (tcpdump_before, tcpdump_after))
        self.account(tick1, last_tick, identified, cdp, cdp_sent)

    def veth_rx(self):
        try:
            with open("/sys/class/net/%s/statistics/rx_packets" % self.args.daemon_if) as f:
                return int(f.read())
        except OSError:
            return 0

    def tcpdump_counters(self):
        """(captured, received by filter, dropped by kernel) of the running
        tcpdump session, which tcpdump writes to its standard error (the
        daemon's log) on SIGUSR1; None when it does not."""
        children = lab.children_named(self.daemon.pid, "tcpdump")
        if len(children) != 1:
            return None
        before = sum(1 for line in self.log.lines() if TCPDUMP_STATS.match(line))
        os.kill(children[0], signal.SIGUSR1)
        if not self.wait_for(lambda: sum(1 for line in self.log.lines() if TCPDUMP_STATS.match(line)) > before, 5):
            return None
        last = [TCPDUMP_STATS.match(line) for line in self.log.lines() if TCPDUMP_STATS.match(line)][-1]
        return tuple(int(x) for x in last.groups())

    def account(self, tick1, last_tick, identified, cdp, cdp_sent):
        requests = sorted(self.receiver.received(lab.KNOWN_PATH), key=lambda r: r["t"])
        timed = self.timed_messages()
        minutes = int(round((last_tick - tick1) / MINUTE)) + 1
        delivered_total = withheld_total = 0
        rows = []
        for k in range(minutes):
            tick = tick1 + k * MINUTE
            bodies = [r for r in requests if tick - 5 <= r["t"] < tick + MINUTE - 5]
            lines = [WITHHELD_LINE.match(m) for at, m in timed if abs(at - tick) <= 3 and WITHHELD_LINE.match(m)]
            delivered = sum(r["records"] for r in bodies)
            headers = [r["headers"].get("x-ixsentry-withheld") for r in bodies]
            header = int(headers[0]) if headers and headers[0] is not None else 0
            delivered_total += delivered
            withheld_total += header
            name = "storm minute %d (tick at %+.0f s)" % (k + 1, tick - self.t0)
            if not bodies:
                self.check(name + ": a batch arrived", False, "no body")
                continue
            self.check(name + ": every body a complete JSON array of at most %d bytes, none posted twice" % BODY_LIMIT,
                       all(r["well_formed"] and r["size"] <= BODY_LIMIT for r in bodies)
                       and len({r["digest"] for r in bodies}) == len(bodies),
                       str([(r["size"], r.get("error")) for r in bodies if not r["well_formed"] or r["size"] > BODY_LIMIT]))
            self.check(name + ": the withheld count on the first body only", all(h is None for h in headers[1:]), str(headers))
            if lines:
                n, kept = int(lines[0].group(1)), int(lines[0].group(2))
                self.check(name + ": delivered %d + header %d = kept %d + withheld %d" % (delivered, header, kept, n),
                           len(lines) == 1 and delivered + header == kept + n and delivered == kept,
                           "%d withheld lines" % len(lines))
                rows.append("%d: %d bodies, %d delivered, header %d, logged kept %d withheld %d (%s)"
                            % (k + 1, len(bodies), delivered, header, kept, n, lines[0].group(3)))
            else:
                self.check(name + ": nothing withheld, no header", header == 0, "header %d" % header)
                rows.append("%d: %d bodies, %d delivered, nothing withheld" % (k + 1, len(bodies), delivered))
            if k == 1:
                # The minute whose tick fell while the endpoint was down.
                failures = [m for at, m in timed if tick - 3 <= at <= tick + DOWN_AFTER_TICK + 3
                            and m.startswith("Could not upload")]
                self.check(name + ": delivered by a retry once the endpoint was back, after failure lines",
                           bodies[0]["t"] >= tick + DOWN_AFTER_TICK - 1 and failures,
                           "first body at %+.1f s after the tick, %d failure lines" % (bodies[0]["t"] - tick, len(failures)))
                self.figures["storm minute 2 delivered after its tick"] = "%.1f s (%d failure lines before)" % (
                    bodies[0]["t"] - tick, len(failures))
            if tick - MINUTE <= cdp_sent < tick:
                # The only record of another MAC in the whole storm.
                others = [(r.get("SourceMAC"), r.get("TypeOfBad"), r.get("FullPacket")) for b in requests for r in b["others"]]
                in_minute = [r for b in bodies for r in b["others"]]
                self.check(name + ": the quiet member's CDP record is in its minute's batch, and in no other",
                           others == [(QUIET_MAC, "CDP", base64.b64encode(cdp.data).decode())] and len(in_minute) == 1,
                           str(others)[:300])
        for row in rows:
            self.figures["storm minute " + row.split(":")[0]] = row.split(": ", 1)[1]
        late = [r for r in requests if r["t"] >= tick1 + minutes * MINUTE - 5]
        self.check("storm: no bodies after the last minute's", not late, "%d late bodies" % len(late))
        uploaded = sum(int(m.group(1)) for m in map(UPLOADED_LINE.match, self.log.messages()) if m)
        self.check("storm: 'Uploaded N known bad packets' lines add up to the %d records received" % delivered_total,
                   uploaded == delivered_total, "lines say %d" % uploaded)
        dropped = [m for m in self.log.messages() if m.startswith("Dropped a waiting batch")]
        self.check("storm: delivered %d + withheld %d = identified %d" % (delivered_total, withheld_total, identified),
                   delivered_total + withheld_total == identified, "dropped-batch lines: %s" % dropped[:3])
        self.figures["storm: records delivered / withheld"] = "%d / %d" % (delivered_total, withheld_total)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="path of the ixsentry binary")
    parser.add_argument("--keep", action="store_true", help="keep the lab's files also on success")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--daemon-if", help=argparse.SUPPRESS)
    parser.add_argument("--member-ns", help=argparse.SUPPRESS)
    parser.add_argument("--member-if", help=argparse.SUPPRESS)
    parser.add_argument("--workdir", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.inner:
        return outer(args)
    return StormLab(args).run()


if __name__ == "__main__":
    sys.exit(main())
