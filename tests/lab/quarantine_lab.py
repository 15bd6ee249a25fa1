#!/usr/bin/env python3
"""Quarantine lab: the real ixsentry-quarantine capturing live (libpcap) on a
veth link between two network namespaces, with a member namespace on the
other end that sends real frames (tcpreplay of small captures written here)
or, for the proxy-ARP probe, answers with its own kernel.

    qmon<pid>  (monitor, no address)  <-- veth -->  qmem<pid> 206.223.115.78/24

IPv6 is switched off on both ends so that neither kernel sends anything of
its own (router solicitations, MLD reports, duplicate address detection);
every frame the tool sees is one a case sent on purpose.

    tests/lab/quarantine_lab.py build/dev/src/quarantine/ixsentry-quarantine

Needs root, ip and tcpreplay; exits 77 (skip) with a message where it cannot
run.
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import time

import netns

SKIP = 77
MEMBER_MAC = "02:00:5e:10:00:01"
MONITOR_MAC = "02:00:5e:10:00:fe"
PEER_MAC = "02:00:5e:10:00:02"
MEMBER_IPV4 = "206.223.115.78"
PEER_IPV4 = "206.223.115.77"
PROBE_SOURCE = "206.223.115.1"
MEMBER_IPV6 = "2001:504:0:b::78"
PEER_IPV6 = "2001:504:0:b::77"
DURATION = 4  # seconds of capture per case


def run(cmd, check=True):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), result.stderr.strip()))
    return result


# --- frames ------------------------------------------------------------------

def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def ip4(text):
    return bytes(int(part) for part in text.split("."))


def ip6(text):
    import ipaddress
    return ipaddress.IPv6Address(text).packed


def ethernet(dst, src, ethertype, payload):
    frame = mac(dst) + mac(src) + struct.pack("!H", ethertype) + payload
    return frame + bytes(max(0, 60 - len(frame)))


def arp_request(sender_ip, target_ip, src=MEMBER_MAC):
    body = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac(src) + ip4(sender_ip) + bytes(6) + ip4(target_ip)
    return ethernet("ff:ff:ff:ff:ff:ff", src, 0x0806, body)


def ipv4_icmp(src_mac=MEMBER_MAC):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 1, 0, 64, 1, 0, ip4(MEMBER_IPV4), ip4(PEER_IPV4))
    return ethernet(PEER_MAC, src_mac, 0x0800, header + bytes([8, 0, 0, 0, 0, 1, 0, 1]))


def ipv6_packet(src, dst, next_header, payload, dst_mac=PEER_MAC):
    header = struct.pack("!IHBB", 0x60000000, len(payload), next_header, 255) + ip6(src) + ip6(dst)
    return ethernet(dst_mac, MEMBER_MAC, 0x86DD, header + payload)


def clean_frames():
    return [
        arp_request(MEMBER_IPV4, PEER_IPV4),
        ipv6_packet(MEMBER_IPV6, "ff02::1:ff00:77", 58, bytes([135, 0, 0, 0, 0, 0, 0, 0]) + ip6(PEER_IPV6),
                    dst_mac="33:33:ff:00:00:77"),
        ipv4_icmp(),
        ipv6_packet(MEMBER_IPV6, PEER_IPV6, 59, bytes(8)),
    ]


def tagged(vlan):
    inner = ipv4_icmp()
    return inner[:12] + struct.pack("!HH", 0x8100, vlan) + inner[12:]


# (name, frames added to the clean ones, the check they must break, the
# verdict of that check, exit status)
CASES = [
    ("clean member", [], None, None, 0),
    ("a second MAC", [ipv4_icmp("02:00:5e:10:00:99")], "source-mac", "fail", 3),
    ("a tag on an untagged port", [tagged(100)], "vlan-tag", "fail", 3),
    ("LLDP", [ethernet("01:80:c2:00:00:0e", MEMBER_MAC, 0x88CC, bytes(40))], "deny-list", "fail", 3),
    ("router advertisement", [ipv6_packet("fe80::1", "ff02::1", 58, bytes([134, 0, 0, 0]) + bytes(12),
                                          dst_mac="33:33:00:00:00:01")], "router-advertisement", "fail", 3),
    ("ARP outside the prefix", [arp_request(MEMBER_IPV4, "10.1.1.1")], "arp-nd-addresses", "fail", 3),
    ("an autoconfigured IPv6 source", [ipv6_packet("2001:504:0:b:0:5eff:fe10:1", PEER_IPV6, 59, bytes(8))],
     "ipv6-source", "warn", 1),
]


def write_pcap(path, frames):
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        now = int(time.time())
        for i, frame in enumerate(frames):
            out.write(struct.pack("<IIII", now, i, len(frame), len(frame)))
            out.write(frame)


# --- the lab -----------------------------------------------------------------

class Lab:
    def __init__(self, tool, workdir, monitor_ns, monitor_if, member_ns, member_if):
        self.tool = tool
        self.workdir = workdir
        self.monitor_ns, self.monitor_if = monitor_ns, monitor_if
        self.member_ns, self.member_if = member_ns, member_if
        self.failures = 0

    def check(self, name, ok, detail=""):
        print("%s: %s%s" % ("ok" if ok else "FAIL", name, "" if ok or not detail else " (%s)" % detail))
        if not ok:
            self.failures += 1

    def quarantine(self, name, extra_args, frames=None, duration=DURATION):
        """Runs the tool for `duration` seconds and sends `frames` from the
        member while it captures; gives its exit status and JSON report."""
        report_path = os.path.join(self.workdir, name.replace(" ", "-") + ".json")
        cmd = ["ip", "netns", "exec", self.monitor_ns, self.tool, "--interface", self.monitor_if,
               "--duration", "%ds" % duration, "--mac", MEMBER_MAC, "--ipv4", MEMBER_IPV4, "--ipv6", MEMBER_IPV6,
               "--json", report_path] + extra_args
        tool = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.0)  # the capture is open well before the first frame
        if frames:
            capture = os.path.join(self.workdir, name.replace(" ", "-") + ".pcap")
            write_pcap(capture, frames)
            run(["ip", "netns", "exec", self.member_ns, "tcpreplay", "-q", "-i", self.member_if, "--pps", "50",
                 capture])
        out, err = tool.communicate(timeout=duration + 20)
        try:
            with open(report_path) as f:
                report = json.load(f)
        except (OSError, ValueError):
            report = None
        if report is None:
            print("  tool said: %s %s" % (out.strip(), err.strip()))
        return tool.returncode, report

    @staticmethod
    def broken(report):
        return {c["name"]: (c["verdict"], c["count"]) for c in report["checks"] if c["count"] > 0}

    def frame_cases(self):
        for name, extra, check, verdict, status in CASES:
            frames = clean_frames()
            frames[2:2] = extra
            rc, report = self.quarantine(name, [], frames)
            if report is None:
                self.check(name, False, "no report, exit status %d" % rc)
                continue
            expected = {check: (verdict, len(extra))} if check else {}
            self.check("%s: %s" % (name, check or "pass"),
                       rc == status and self.broken(report) == expected and report["frames"] == len(frames),
                       "exit %d, frames %d, broken %s" % (rc, report["frames"], self.broken(report)))

    def proxy_arp_cases(self):
        # Proxy ARP answers for addresses routed through another interface:
        # give the member a default route over an uplink (a veth pair of its
        # own), so that the probe's addresses outside the LAN are such
        # addresses.
        run(["ip", "-n", self.member_ns, "link", "add", "uplink", "type", "veth", "peer", "name", "uplink-peer"])
        run(["ip", "-n", self.member_ns, "addr", "add", "192.0.2.254/30", "dev", "uplink"])
        run(["ip", "-n", self.member_ns, "link", "set", "uplink-peer", "up"])
        run(["ip", "-n", self.member_ns, "link", "set", "uplink", "up"])
        run(["ip", "-n", self.member_ns, "route", "add", "default", "via", "192.0.2.253"])
        # A router forwards; the kernel answers for others only when it does.
        run(["ip", "netns", "exec", self.member_ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"])
        probe = ["--probe", "--probe-source", PROBE_SOURCE]
        for setting, status, verdict in (("1", 3, "fail"), ("0", 0, "pass")):
            run(["ip", "netns", "exec", self.member_ns, "sysctl", "-qw",
                 "net.ipv4.conf.%s.proxy_arp=%s" % (self.member_if, setting)])
            name = "proxy_arp=%s with --probe" % setting
            rc, report = self.quarantine(name, probe)
            if report is None:
                self.check(name, False, "no report, exit status %d" % rc)
                continue
            proxy = report["checks"][3]
            others = {k: v for k, v in self.broken(report).items() if k != "proxy-arp"}
            self.check("%s: proxy-arp %s" % (name, verdict),
                       rc == status and proxy["name"] == "proxy-arp" and proxy["verdict"] == verdict and not others,
                       "exit %d, proxy-arp %s (%d), others %s" % (rc, proxy["verdict"], proxy["count"], others))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--keep", action="store_true", help="keep the lab's files")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP: the quarantine lab needs root (network namespaces, capture, raw sockets)")
        return SKIP
    for tool in ("ip", "tcpreplay"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            return SKIP
    tool = os.path.abspath(args.tool)
    if not os.access(tool, os.X_OK):
        print("FAIL: no ixsentry-quarantine at %s" % tool)
        return 1

    tag = str(os.getpid())
    started = time.monotonic()

    def check_port(monitor_end, member_end, workdir):
        monitor_end.configure(MONITOR_MAC, loopback=False)
        member_end.configure(MEMBER_MAC, MEMBER_IPV4 + "/24", loopback=False)
        lab = Lab(tool, workdir, monitor_end.namespace, monitor_end.interface, member_end.namespace,
                  member_end.interface)
        lab.frame_cases()
        lab.proxy_arp_cases()
        print("quarantine lab: %d failure(s) in %.0f s" % (lab.failures, time.monotonic() - started))
        return 0 if lab.failures == 0 else 1

    return netns.run_on_link("quarantine lab", (("qmon" + tag, "qm" + tag), ("qmem" + tag, "qx" + tag)), args.keep,
                             check_port)


if __name__ == "__main__":
    sys.exit(main())
