#!/usr/bin/env python3
"""Address-integrity lab: the real ixsentry-arpnd on an exchange LAN of real
kernels, posting its minutes to the real ixsentry-receiver, which judges
them against a member export the lab writes.

    axl<pid>  the exchange LAN: a bridge "lan" (no snooping, no IPv6 of its own)
      |-- axs<pid>  the sensor, 206.223.115.2 and 2001:504:0:b::2, with the
      |             receiver on its loopback
      |-- one namespace per member router, IPv4 and IPv6 on its "lan0"

Each member shows one thing the receiver must tell, or must not:

    clean      answers for its own addresses                  no incident
    victim     its addresses are claimed by "foreign"         no incident
    foreign    ARP and NS sent from the victim's addresses    Foreign ARP/ND address
    proxyarp   proxy_arp on, a default route over an uplink   Proxy ARP
    proxynd    proxy_ndp on for an unassigned LAN address     Proxy ND
    dup-a/b    two routers holding the one address the        Duplicate address
               export gives their member without a MAC
    storm      3,000 gratuitous ARP frames in a minute, past  ARP storm
               --arp-storm 1000 (not the default 4,000)
    asker      asks 30 times for a departed member's          Dead address queries
               address, past --dead-query-threshold 20
    down       listed, its link down                          not answering, no incident

The receiver and the sensor are given the same small thresholds by option
(--arp-storm, --nd-storm, --dead-query-threshold), below what the storm and
the asker send but far below the defaults, so the incidents show that the
receiver judges with the options it is given; the sensor's log names the
storm and the queries too. Answers to the sensor's probes land in
the minute the round ends in, so the lab waits for the first minute that
holds both the round and the frames it sent, then for one more, and checks
the incidents after each, then the address view (75 to 130 seconds in all,
most of it waiting for minute ticks).

    tests/lab/address_lab.py --arpnd build/test/src/arpnd/ixsentry-arpnd \\
        --receiver build/test/src/receiver/ixsentry-receiver [--keep]

Needs root and ip; exits 77 (skip) with a message where it cannot run.
"""

import argparse
import ipaddress
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import frames
import netns
from receiver_process import ReceiverProcess

SKIP = 77
EXCHANGE = 3814  # the embedded table's LAN of 206.223.115.0/24 and 2001:504:0:b::/64
PORT = 9990
SENSOR_MAC = "02:00:5e:20:00:fe"
SENSOR_IPV4 = "206.223.115.2"
SENSOR_IPV6 = "2001:504:0:b::2"
DEPARTED_IPV4 = "206.223.115.99"  # a member that left: in no export, still asked for
OUTSIDE_TARGET = "198.51.100.7"  # the probe's address outside the LAN, routed away by the proxy-ARP member
PROXIED_IPV6 = "2001:504:0:b::fa"  # unassigned, answered by the proxy-ND member
PROBE_TARGETS = ["206.223.115.250", PROXIED_IPV6, "2001:504:0:b::fb", OUTSIDE_TARGET]
STORM_FRAMES = 3000
DEAD_QUERIES = 30
# Given to both programs; the defaults (4,000 and 60) would flag neither.
ARP_STORM = 1000
DEAD_QUERY_THRESHOLD = 20
THRESHOLDS = ["--arp-storm", str(ARP_STORM), "--nd-storm", str(ARP_STORM), "--dead-query-threshold",
              str(DEAD_QUERY_THRESHOLD)]


class Member:
    def __init__(self, name, asn, index, ipv4=None, ipv6=None, listed_mac=True, up=True):
        self.name, self.asn = name, asn
        self.mac = "02:00:5e:20:00:%02x" % index
        self.ipv4, self.ipv6 = ipv4, ipv6
        self.listed_mac = listed_mac  # the export lists this router's MAC with its addresses
        self.up = up
        self.namespace = None


def a4(host):
    return "206.223.115.%d" % host


def a6(host):
    return "2001:504:0:b::%x" % host


CLEAN = Member("clean", 64511, 0x11, a4(11), a6(0x11))
VICTIM = Member("victim", 64512, 0x12, a4(12), a6(0x12))
FOREIGN = Member("foreign", 64513, 0x13, a4(13), a6(0x13))
PROXY_ARP = Member("proxyarp", 64514, 0x14, a4(14), a6(0x14))
PROXY_ND = Member("proxynd", 64515, 0x15, a4(15), a6(0x15))
DUP_A = Member("dup-a", 64516, 0x16, a4(16), listed_mac=False)
DUP_B = Member("dup-b", 64516, 0x17, a4(16), listed_mac=False)
STORM = Member("storm", 64518, 0x18, a4(18), a6(0x18))
ASKER = Member("asker", 64519, 0x19, a4(19), a6(0x19))
DOWN = Member("down", 64520, 0x20, a4(20), a6(0x20), up=False)
MEMBERS = [CLEAN, VICTIM, FOREIGN, PROXY_ARP, PROXY_ND, DUP_A, DUP_B, STORM, ASKER, DOWN]

# (label, member ASN) of every incident the receiver must open, and no other.
EXPECTED = sorted([
    ("ARP storm", STORM.asn),
    ("Dead address queries", ASKER.asn),
    ("Duplicate address", DUP_A.asn),
    ("Foreign ARP address", FOREIGN.asn),
    ("Foreign ND address", FOREIGN.asn),
    ("Proxy ARP", PROXY_ARP.asn),
    ("Proxy ND", PROXY_ND.asn),
])


def run(cmd):
    return netns.run(cmd)


def in_ns(namespace, *cmd):
    return run(["ip", "netns", "exec", namespace] + list(cmd))


# --- the member export --------------------------------------------------------

def member_export():
    members = {}
    for member in MEMBERS:
        entry = members.setdefault(member.asn, {"asnum": member.asn, "member_type": "peering",
                                                "name": "Lab %s" % member.name.split("-")[0],
                                                "connection_list": []})
        vlan = {"vlan_id": 1}
        for family, address in (("ipv4", member.ipv4), ("ipv6", member.ipv6)):
            if address:
                vlan[family] = {"address": address}
                if member.listed_mac:
                    vlan[family]["mac_addresses"] = [member.mac]
        # Routers the export lists no MAC for share their member's one
        # connection.
        if member.listed_mac or not entry["connection_list"]:
            entry["connection_list"].append({"ixp_id": 1, "state": "active", "vlan_list": [vlan]})
    return {
        "version": "1.0",
        "timestamp": "2026-12-01T00:00:00Z",
        "ixp_list": [{"ixp_id": 1, "ixf_id": 1, "shortname": "address lab", "name": "ixsentry address lab",
                      "vlan": [{"id": 1, "name": "peering LAN",
                                "ipv4": {"prefix": "206.223.115.0", "mask_length": 24},
                                "ipv6": {"prefix": "2001:504:0:b::", "mask_length": 64}}]}],
        "member_list": list(members.values()),
    }


# --- frames the members send on purpose ----------------------------------------

def arp_request(src_mac, sender_ip, target_ip):
    body = (bytes.fromhex("0001080006040001") + frames.mac(src_mac) + socket.inet_aton(sender_ip) + bytes(6) +
            socket.inet_aton(target_ip))
    return frames.pad(frames.ethernet(frames.BROADCAST, src_mac, 0x0806, body))


def neighbour_solicitation(src_mac, source, target):
    """A solicitation for `target` to its solicited-node group, from
    `source` with `src_mac` as its link-layer address."""
    packed = ipaddress.IPv6Address(target).packed
    group = str(ipaddress.IPv6Address(bytes.fromhex("ff0200000000000000000001ff") + packed[13:]))
    body = bytes(4) + packed + bytes([1, 1]) + frames.mac(src_mac)
    return frames.ethernet(frames.ipv6_multicast_mac(group), src_mac, 0x86DD,
                           frames.icmpv6(source, group, 135, 0, body))


def send_frames(namespace, path, burst, pause):
    """Sends the frames of `path` (one hex line each) out of the namespace's
    lan0, `burst` at a time with `pause` seconds between bursts."""
    in_ns(namespace, sys.executable, os.path.abspath(__file__), "--send", path, "--burst", str(burst),
          "--pause", str(pause))


def write_frames(path, frame_list):
    with open(path, "w") as out:
        out.writelines(frame.hex() + "\n" for frame in frame_list)


def sender(path, burst, pause):
    with open(path) as f:
        frame_list = [bytes.fromhex(line.strip()) for line in f if line.strip()]
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as raw:
        raw.bind(("lan0", 0))
        for i, frame in enumerate(frame_list):
            raw.send(frame)
            if (i + 1) % burst == 0:
                time.sleep(pause)
    return 0


# --- the lab -------------------------------------------------------------------

class Lab:
    def __init__(self, args, tag, workdir):
        self.args, self.tag, self.workdir = args, tag, workdir
        self.lan = "axl" + tag
        self.sensor_ns = "axs" + tag
        self.namespaces = [self.lan, self.sensor_ns]
        self.failures = 0
        self.receiver = None
        self.sensor = None
        self.sensor_log = os.path.join(workdir, "arpnd.log")

    def check(self, name, ok, detail=""):
        print("%s: %s%s" % ("ok" if ok else "FAIL", name, "" if ok or not detail else " (%s)" % detail))
        if not ok:
            self.failures += 1
        return ok

    # -- set-up

    def add_port(self, namespace, index):
        """A veth from the bridge to `namespace`, "lan0" on its side."""
        run(["ip", "-n", self.lan, "link", "add", "p%d" % index, "type", "veth", "peer", "name", "lan0",
             "netns", namespace])
        run(["ip", "-n", self.lan, "link", "set", "p%d" % index, "master", "lan", "up"])
        run(["ip", "-n", namespace, "link", "set", "lo", "up"])

    def set_up(self):
        run(["ip", "netns", "add", self.lan])
        # The bridge sends nothing of its own, and floods every multicast
        # group: no listener reports decide who hears a solicitation.
        in_ns(self.lan, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
        in_ns(self.lan, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1")
        run(["ip", "-n", self.lan, "link", "add", "lan", "type", "bridge", "stp_state", "0", "mcast_snooping", "0",
             "forward_delay", "0"])
        run(["ip", "-n", self.lan, "link", "set", "lan", "up"])

        run(["ip", "netns", "add", self.sensor_ns])
        self.add_port(self.sensor_ns, 0)
        run(["ip", "-n", self.sensor_ns, "link", "set", "lan0", "address", SENSOR_MAC])
        run(["ip", "-n", self.sensor_ns, "addr", "add", SENSOR_IPV4 + "/24", "dev", "lan0"])
        run(["ip", "-n", self.sensor_ns, "addr", "add", SENSOR_IPV6 + "/64", "dev", "lan0", "nodad"])
        run(["ip", "-n", self.sensor_ns, "link", "set", "lan0", "up"])

        for index, member in enumerate(MEMBERS, start=1):
            member.namespace = "ax%d-%s" % (index, self.tag)
            run(["ip", "netns", "add", member.namespace])
            self.namespaces.append(member.namespace)
            self.add_port(member.namespace, index)
            ns = member.namespace
            run(["ip", "-n", ns, "link", "set", "lan0", "address", member.mac])
            run(["ip", "-n", ns, "addr", "add", member.ipv4 + "/24", "dev", "lan0"])
            if member.ipv6:
                # No duplicate address detection: the address answers the
                # first probe round, as a router's long-held one does.
                run(["ip", "-n", ns, "addr", "add", member.ipv6 + "/64", "dev", "lan0", "nodad"])
            if member.up:
                run(["ip", "-n", ns, "link", "set", "lan0", "up"])

        # Proxy ARP answers for addresses routed through another interface,
        # and only on a router: a default route over an uplink of its own.
        ns = PROXY_ARP.namespace
        run(["ip", "-n", ns, "link", "add", "uplink", "type", "veth", "peer", "name", "uplink-peer"])
        run(["ip", "-n", ns, "addr", "add", "192.0.2.254/30", "dev", "uplink"])
        run(["ip", "-n", ns, "link", "set", "uplink-peer", "up"])
        run(["ip", "-n", ns, "link", "set", "uplink", "up"])
        run(["ip", "-n", ns, "route", "add", "default", "via", "192.0.2.253"])
        in_ns(ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        in_ns(ns, "sysctl", "-qw", "net.ipv4.conf.lan0.proxy_arp=1")
        # Proxy ND answers only for the addresses named to it, on a router.
        ns = PROXY_ND.namespace
        in_ns(ns, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
        in_ns(ns, "sysctl", "-qw", "net.ipv6.conf.lan0.proxy_ndp=1")
        run(["ip", "-n", ns, "-6", "neigh", "add", "proxy", PROXIED_IPV6, "dev", "lan0"])

    def start(self):
        export_path = os.path.join(self.workdir, "members.json")
        with open(export_path, "w") as f:
            json.dump(member_export(), f, indent=1)
        targets_path = os.path.join(self.workdir, "probe-targets")
        with open(targets_path, "w") as f:
            f.write("".join(t + "\n" for t in PROBE_TARGETS))

        # The receiver runs on the sensor namespace's loopback, so it is
        # started and asked through that namespace.
        self.receiver = ReceiverProcess(self.args.receiver, self.workdir, export_path, PORT)
        self.receiver.command = lambda: ["ip", "netns", "exec", self.sensor_ns, self.args.receiver, "--listen",
                                         "127.0.0.1:%d" % PORT, "--db", self.receiver.db_path, "--ixf",
                                         export_path] + THRESHOLDS
        self.receiver.get = self.get
        error = self.receiver.start()
        if error:
            raise RuntimeError("the receiver " + error)

        command = ["ip", "netns", "exec", self.sensor_ns, self.args.arpnd, "--interfaces", "lan0", "--ixf",
                   export_path, "--endpoint", "http://127.0.0.1:%d/neighbours" % PORT, "--probe-targets",
                   targets_path, "--probe-rate", "200", "--probe-interval", "20s"] + THRESHOLDS
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        with open(self.sensor_log, "ab") as log:
            self.sensor = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
                                           start_new_session=True)

    def get(self, path):
        """(status, body) of a GET to the receiver, from inside the sensor's
        namespace (its loopback is the receiver's)."""
        result = subprocess.run(["ip", "netns", "exec", self.sensor_ns, sys.executable, "-c",
                                 "import sys, urllib.request, urllib.error\n"
                                 "try:\n"
                                 "    r = urllib.request.build_opener(urllib.request.ProxyHandler({}))"
                                 ".open(sys.argv[1], timeout=10)\n"
                                 "    sys.stdout.write('%d\\n' % r.status); sys.stdout.flush()\n"
                                 "    sys.stdout.buffer.write(r.read())\n"
                                 "except urllib.error.HTTPError as e:\n"
                                 "    sys.stdout.write('%d\\n' % e.code)\n",
                                 "http://127.0.0.1:%d%s" % (PORT, path)], capture_output=True)
        if result.returncode != 0 or not result.stdout:
            raise OSError(result.stderr.decode(errors="replace").strip())
        status, _, body = result.stdout.partition(b"\n")
        return int(status), body

    def get_json(self, path):
        status, body = self.get(path)
        if status != 200:
            raise RuntimeError("GET %s: HTTP %d %s" % (path, status, body[:200]))
        return json.loads(body)

    def sensor_says(self):
        try:
            with open(self.sensor_log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for(self, what, condition, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.sensor.poll() is not None:
                raise RuntimeError("ixsentry-arpnd exited (%d): %s" % (self.sensor.returncode,
                                                                       self.sensor_says()[-500:]))
            if condition():
                return True
            time.sleep(0.5)
        raise RuntimeError("no %s within %d s; the sensor said: %s" % (what, timeout, self.sensor_says()[-800:]))

    # -- the cases

    def misbehave(self):
        """The frames of the foreign member, the asker and the storm, all
        inside one minute, well clear of its end (an hour ends there too)."""
        while time.time() % 60 > 50:
            time.sleep(0.5)
        cases = [
            (FOREIGN, [arp_request(FOREIGN.mac, VICTIM.ipv4, CLEAN.ipv4) for _ in range(3)] +
             [neighbour_solicitation(FOREIGN.mac, VICTIM.ipv6, CLEAN.ipv6) for _ in range(3)], 10, 0.01),
            (ASKER, [arp_request(ASKER.mac, ASKER.ipv4, DEPARTED_IPV4)] * DEAD_QUERIES, 10, 0.01),
            # In bursts the bridge's eleven ports take without overrunning
            # the kernel's backlog of 1,000 frames.
            (STORM, [arp_request(STORM.mac, STORM.ipv4, STORM.ipv4)] * STORM_FRAMES, 50, 0.01),
        ]
        for member, frame_list, burst, pause in cases:
            path = os.path.join(self.workdir, member.name + ".frames")
            write_frames(path, frame_list)
            send_frames(member.namespace, path, burst, pause)
        return time.time()

    def incidents(self):
        return self.get_json("/api/incidents?exchange=%d" % EXCHANGE)

    def opened(self, incidents):
        return sorted((i["label"], (i["member"] or {}).get("asn")) for i in incidents)

    def check_incidents(self, when):
        incidents = self.incidents()
        got = self.opened(incidents)
        self.check("%s: the incidents are exactly the expected ones" % when, got == EXPECTED,
                   "missing %s, unexpected %s" % ([e for e in EXPECTED if e not in got],
                                                  [g for g in got if g not in EXPECTED]))
        by_label = {i["label"]: i for i in incidents}
        duplicate = by_label.get("Duplicate address")
        self.check("%s: the duplicate's subject is its address" % when,
                   duplicate is not None and duplicate["subject"] == DUP_A.ipv4,
                   "subject %s" % (duplicate or {}).get("subject"))

    def check_addresses(self):
        view = self.get_json("/api/addresses?exchange=%d" % EXCHANGE)
        rows = {row["address"]: row for row in view["addresses"]}

        def row_says(name, address, flags, macs, answering):
            row = rows.get(address)
            if row is None:
                return self.check("addresses: %s %s" % (name, address), False, "no row")
            got_macs = sorted(m["mac"] for m in row["macs"])
            ok = sorted(row["flags"]) == sorted(flags) and got_macs == sorted(macs) and (
                answering is None or row["answering"] == answering)
            return self.check("addresses: %s %s" % (name, address), ok,
                              "flags %s, MACs %s, answering %s" % (row["flags"], got_macs, row["answering"]))

        for member in (CLEAN, PROXY_ARP, PROXY_ND, STORM, ASKER, FOREIGN):
            for address in (member.ipv4, member.ipv6):
                row_says(member.name, address, [], [member.mac], True)
        row_says("victim", VICTIM.ipv4, ["Foreign ARP address"], [VICTIM.mac, FOREIGN.mac], True)
        row_says("victim", VICTIM.ipv6, ["Foreign ND address"], [VICTIM.mac, FOREIGN.mac], True)
        row_says("duplicate", DUP_A.ipv4, ["Duplicate address"], [DUP_A.mac, DUP_B.mac], True)
        row_says("proxied outside", OUTSIDE_TARGET, ["Proxy ARP"], [PROXY_ARP.mac], True)
        row_says("proxied unassigned", PROXIED_IPV6, ["Proxy ND"], [PROXY_ND.mac], True)
        row_says("down", DOWN.ipv4, [], [], False)
        row_says("down", DOWN.ipv6, [], [], False)
        for address in ("206.223.115.250", "2001:504:0:b::fb"):
            row_says("unassigned, unanswered", address, [], [], False)

        dead = self.get_json("/api/dead-addresses?exchange=%d" % EXCHANGE)["dead_addresses"]
        asked = {row["address"]: row for row in dead}
        self.check("dead addresses: the departed member's address is asked for by the asker",
                   list(asked) == [DEPARTED_IPV4] and asked[DEPARTED_IPV4]["queries"] == DEAD_QUERIES,
                   "dead addresses %s" % dead)

    def check_sensor_log(self):
        """The sensor's own thresholds: its log names the storm and the
        queries with their members."""
        found = []
        for line in self.sensor_says().splitlines():
            if "Found on lan0: " in line:
                found.append(json.loads(line.split("Found on lan0: ", 1)[1]))
        storm = [f for f in found if f["label"] == "ARP storm" and f["mac"] == STORM.mac]
        # A storm may lose frames in the capture; the sensor counts no more
        # than were sent.
        self.check("sensor log: ARP storm past --arp-storm %d" % ARP_STORM,
                   len(storm) == 1 and storm[0]["member_asn"] == STORM.asn and
                   ARP_STORM < storm[0]["count"] <= STORM_FRAMES, "found %s" % storm)
        dead = [f for f in found if f["label"] == "Dead address queries"]
        self.check("sensor log: dead address queries past --dead-query-threshold %d" % DEAD_QUERY_THRESHOLD,
                   len(dead) == 1 and dead[0]["mac"] == ASKER.mac and dead[0]["address"] == DEPARTED_IPV4 and
                   dead[0]["count"] == DEAD_QUERIES, "found %s" % dead)

    def uploads(self):
        return self.sensor_says().count("Uploaded the neighbour minute of lan0")

    def run(self):
        self.set_up()
        self.start()
        self.wait_for("listening line", lambda: "Listening on lan0 (exchange LAN %d" % EXCHANGE in self.sensor_says(),
                      15)
        self.wait_for("probe round", lambda: "Probe round on lan0" in self.sensor_says(), 15)
        sent = self.misbehave()
        # The first minute that holds the frames (and the probe round, which
        # ended before them), then one more: nothing new may open.
        minute_end = sent - sent % 60 + 60
        expected = set(EXPECTED)
        self.wait_for("incident expected", lambda: time.time() > minute_end + 40 or (
            time.time() > minute_end and expected <= set(self.opened(self.incidents()))), 105)
        self.check_incidents("after the minute of the frames")
        # Halfway into the next minute its upload is yet to come.
        time.sleep(max(0.0, minute_end + 30 - time.time()))
        uploaded = self.uploads()
        self.wait_for("upload of the next minute", lambda: self.uploads() > uploaded, 45)
        self.check_incidents("after one more minute")
        self.check_addresses()
        self.check_sensor_log()

    def tear_down(self):
        if self.sensor is not None and self.sensor.poll() is None:
            self.sensor.send_signal(signal.SIGTERM)
            try:
                self.sensor.wait(5)
            except subprocess.TimeoutExpired:
                self.sensor.kill()
                self.sensor.wait()
        if self.receiver is not None:
            self.receiver.stop()
        for namespace in self.namespaces:
            for pid in netns.run(["ip", "netns", "pids", namespace], check=False).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            netns.run(["ip", "netns", "del", namespace], check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arpnd")
    parser.add_argument("--receiver")
    parser.add_argument("--keep", action="store_true", help="keep the lab's files")
    parser.add_argument("--send", help=argparse.SUPPRESS)
    parser.add_argument("--burst", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--pause", type=float, default=0.0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.send:
        return sender(args.send, args.burst, args.pause)
    if not args.arpnd or not args.receiver:
        parser.error("--arpnd and --receiver are needed")
    if os.geteuid() != 0:
        print("SKIP: the address lab needs root (network namespaces, capture, raw sockets)")
        return SKIP
    if shutil.which("ip") is None:
        print("SKIP: ip is not installed")
        return SKIP
    for name, path in (("ixsentry-arpnd", args.arpnd), ("ixsentry-receiver", args.receiver)):
        if not os.access(path, os.X_OK):
            print("FAIL: no %s at %s" % (name, path))
            return 1
    args.arpnd, args.receiver = os.path.abspath(args.arpnd), os.path.abspath(args.receiver)

    tag = str(os.getpid())
    probe = "axp" + tag
    if netns.run(["ip", "netns", "add", probe], check=False).returncode != 0:
        print("SKIP: cannot create network namespaces here")
        return SKIP
    netns.run(["ip", "netns", "del", probe], check=False)

    def terminate(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, terminate)

    started = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="ixsentry-address-lab.")
    lab = Lab(args, tag, workdir)
    rc = 1
    try:
        lab.run()
        rc = 0 if lab.failures == 0 else 1
    except (RuntimeError, OSError) as error:
        print("FAIL: address lab: %s" % error)
    finally:
        lab.tear_down()
        print("address lab: %d failure(s) in %.0f s" % (lab.failures + (rc != 0 and lab.failures == 0),
                                                       time.monotonic() - started))
        if rc == 0 and not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print("address lab files: %s" % workdir)
    return rc


if __name__ == "__main__":
    sys.exit(main())
