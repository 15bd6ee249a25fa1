#!/usr/bin/env python3
"""How long ixsentry-arpnd's probe round takes for an exchange LAN of many
assigned addresses: the built sensor on a veth link in a network namespace
of its own, a member export of MEMBERS members with an IPv4 and an IPv6
address each (2,000 addresses by default), and the sensor's own probe rate
(20 frames a second unless --probe-rate is given). Nobody answers: the round
asks every address once and waits for late answers, as it would on a LAN of
silent routers. Prints the sensor's own line for the round, which says how
many addresses it asked for and how long that took, and the wall time from
the sensor's start to that line.

    arpnd_probe_round.py BUILT-IXSENTRY-ARPND [--members 1000] [--probe-rate N]

Needs root (network namespaces); everything stays inside the namespace,
which is removed at the end.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

NAMESPACE = "ixsprobe%d" % os.getpid()
SENSOR_IPV4 = "206.223.112.2"
SENSOR_IPV6 = "2001:504:0:b::2"


def run(*command):
    subprocess.run(command, check=True)


def member_export(members):
    """MEMBERS members on one LAN (206.223.112.0/21, 2001:504:0:b::/64)."""
    member_list = []
    for n in range(members):
        host = 10 + n
        ipv4 = "206.223.%d.%d" % (112 + host // 256, host % 256)
        ipv6 = "2001:504:0:b::%x" % host
        mac = "02:1a:b0:%02x:%02x:01" % (n >> 8, n & 0xff)
        member_list.append({
            "asnum": 64512 + n,
            "member_type": "peering",
            "name": "Member %d" % n,
            "connection_list": [{
                "ixp_id": 1,
                "state": "active",
                "vlan_list": [{"vlan_id": 1, "ipv4": {"address": ipv4, "mac_addresses": [mac]},
                               "ipv6": {"address": ipv6, "mac_addresses": [mac]}}],
            }],
        })
    return {
        "version": "1.0",
        "timestamp": "2026-12-01T00:00:00Z",
        "ixp_list": [{"ixp_id": 1, "ixf_id": 1, "shortname": "probe bench", "name": "probe bench exchange",
                      "vlan": [{"id": 1, "name": "peering LAN",
                                "ipv4": {"prefix": "206.223.112.0", "mask_length": 21},
                                "ipv6": {"prefix": "2001:504:0:b::", "mask_length": 64}}]}],
        "member_list": member_list,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("arpnd")
    parser.add_argument("--members", type=int, default=1000)
    parser.add_argument("--probe-rate", type=int)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root for a network namespace")

    workdir = tempfile.mkdtemp(prefix="arpnd-probe-")
    export_path = os.path.join(workdir, "export.json")
    with open(export_path, "w") as out:
        json.dump(member_export(args.members), out)
    log_path = os.path.join(workdir, "arpnd.log")
    run("ip", "netns", "add", NAMESPACE)
    sensor = None
    try:
        run("ip", "-n", NAMESPACE, "link", "add", "lan0", "type", "veth", "peer", "name", "peer0")
        run("ip", "-n", NAMESPACE, "link", "set", "lo", "up")
        run("ip", "-n", NAMESPACE, "link", "set", "peer0", "up")
        run("ip", "-n", NAMESPACE, "addr", "add", SENSOR_IPV4 + "/21", "dev", "lan0")
        run("ip", "-n", NAMESPACE, "addr", "add", SENSOR_IPV6 + "/64", "dev", "lan0", "nodad")
        run("ip", "-n", NAMESPACE, "link", "set", "lan0", "up")
        command = ["ip", "netns", "exec", NAMESPACE, os.path.abspath(args.arpnd), "--interfaces", "lan0", "--ixf",
                   export_path, "--endpoint", "http://127.0.0.1:9/neighbours"]
        if args.probe_rate:
            command += ["--probe-rate", str(args.probe_rate)]
        started = time.monotonic()
        with open(log_path, "w") as log:
            sensor = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
        line = None
        while line is None and time.monotonic() - started < 900:
            with open(log_path) as seen:
                found = re.search(r"^.*Probe round on lan0.*$", seen.read(), re.MULTILINE)
            if found:
                line = found.group(0)
            elif sensor.poll() is not None:
                sys.exit("ixsentry-arpnd ended: see %s" % log_path)
            else:
                time.sleep(0.2)
        if line is None:
            sys.exit("no probe round ended within 900 s: see %s" % log_path)
        print(line)
        print("%d members, %s frames/s: round logged %.1f s after the sensor started" %
              (args.members, args.probe_rate or "default", time.monotonic() - started))
    finally:
        if sensor and sensor.poll() is None:
            sensor.terminate()
            sensor.wait(timeout=30)
        subprocess.run(["ip", "netns", "del", NAMESPACE], check=False)


if __name__ == "__main__":
    main()
