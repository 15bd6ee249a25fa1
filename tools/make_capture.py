#!/usr/bin/env python3
"""Writes a pcap capture of N frames with the traffic mix of a busy exchange
LAN, for timing the offline tools against tcpdump
(bench/offline_tools_vs_tcpdump.sh) and for trying the tools by hand.

The mix, by share of frames:
  70.0 %  unknown multicast and broadcast (no rule matches)
  10.0 %  known-bad: one of the protocols the daemon reports
   8.0 %  identified but not reported (IGMP, multicast listener reports, ...)
   2.0 %  ICMP and ICMPv6 echo requests to the experiment hosts
   0.5 %  malformed frames the decoder refuses
   9.5 %  ARP and neighbour solicitations, which the daemon's capture filter
          keeps out but a plain capture on a port holds

Only the standard library is used. The output is deterministic for a given
seed, so two runs give the same file.

usage: make_capture.py [--frames N] [--seed S] [--experiment-ipv4 A]
                       [--experiment-ipv6 A] [--pad-to BYTES] OUTPUT
"""

import argparse
import ipaddress
import random
import struct
import sys

BROADCAST = bytes.fromhex("ffffffffffff")


def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def ip4(text):
    return ipaddress.IPv4Address(text).packed


def ip6(text):
    return ipaddress.IPv6Address(text).packed


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ethernet(dst, ether_type, payload, src=b"\0" * 6):
    frame = dst + src + struct.pack("!H", ether_type) + payload
    return frame + b"\0" * max(0, 60 - len(frame))


def llc(dst, payload, src=b"\0" * 6):
    return ethernet(dst, len(payload), payload, src)


def ipv4(protocol, src, dst, payload, ttl=1):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0x1234, 0, ttl, protocol, 0, ip4(src), ip4(dst))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def ipv6(next_header, src, dst, payload, hop_limit=255):
    return struct.pack("!IHBB16s16s", 0x60000000, len(payload), next_header, hop_limit, ip6(src), ip6(dst)) + payload


def ipv6_router_alert(next_header, src, dst, payload):
    hop_by_hop = bytes([next_header, 0, 0x05, 0x02, 0x00, 0x00, 0x01, 0x00])
    return ipv6(0, src, dst, hop_by_hop + payload, hop_limit=1)


def udp(src_port, dst_port, payload):
    return struct.pack("!HHHH", src_port, dst_port, 8 + len(payload), 0) + payload


def icmpv6(icmp_type, code, body=b""):
    return struct.pack("!BBHI", icmp_type, code, 0, 0) + body


def icmp_echo(data=bytes(range(32))):
    message = struct.pack("!BBHHH", 8, 0, 0, 1, 1) + data
    return message[:2] + struct.pack("!H", checksum(message)) + message[4:]


def unknown_templates():
    """Multicast and broadcast frames that match no rule."""
    return [
        ethernet(mac("01:00:5e:00:00:fb"), 0x0800, ipv4(17, "192.0.2.10", "224.0.0.251", udp(40000, 9999, b"x" * 40))),
        ethernet(BROADCAST, 0x0800, ipv4(17, "192.0.2.10", "255.255.255.255", udp(40000, 8612, b"y" * 16))),
        ethernet(mac("33:33:00:00:00:01"), 0x86DD,
                 ipv6(58, "fe80::1", "ff02::1", icmpv6(128, 0, b"z" * 56))),
        ethernet(mac("33:33:00:01:00:02"), 0x86DD,
                 ipv6(17, "fe80::1", "ff02::1:2", udp(40000, 7000, b"w" * 80))),
        llc(mac("01:80:c2:00:00:0e"), bytes.fromhex("e0e003") + b"\x10" * 40),
        ethernet(BROADCAST, 0x8100, struct.pack("!HH", 100, 0x0800) + ipv4(17, "192.0.2.20", "255.255.255.255",
                                                                            udp(1, 2, b"v" * 20))),
        ethernet(mac("01:80:c2:00:00:02"), 0x8809, bytes([0x01, 0x01]) + b"\0" * 108),  # slow protocols (LACP)
        ethernet(mac("01:00:5e:7f:ff:fa"), 0x0800,
                 ipv4(6, "192.0.2.30", "239.255.255.250", struct.pack("!HHIIBBHHH", 1000, 2000, 0, 0, 0x50, 2, 512, 0, 0))),
    ]


def known_bad_templates():
    """One frame per kind of protocol the daemon reports."""
    return [
        ethernet(mac("01:80:c2:00:00:0e"), 0x88CC, bytes.fromhex("020704") + b"\x11" * 6 + b"\0" * 40),  # LLDP
        llc(mac("01:80:c2:00:00:00"), bytes.fromhex("424203000000") + b"\0" * 33),  # STP
        llc(mac("01:00:0c:cc:cc:cc"), bytes.fromhex("aaaa0300000c2000") + b"\x02" * 60),  # CDP
        llc(mac("09:00:2b:00:00:05"), bytes.fromhex("fefe0383") + b"\0" * 40),  # IS-IS
        ethernet(mac("01:00:5e:00:00:05"), 0x0800, ipv4(89, "192.0.2.40", "224.0.0.5", b"\x02\x01" + b"\0" * 42)),
        ethernet(mac("01:00:5e:00:00:0d"), 0x0800, ipv4(103, "192.0.2.41", "224.0.0.13", b"\x20\0" + b"\0" * 24)),
        ethernet(mac("00:00:5e:00:01:01"), 0x0800, ipv4(112, "192.0.2.42", "224.0.0.18", b"\x21\x01" + b"\0" * 18)),
        ethernet(mac("33:33:00:00:00:01"), 0x86DD, ipv6(58, "fe80::2", "ff02::1", icmpv6(134, 0, b"\0" * 48))),
        ethernet(BROADCAST, 0x0800, ipv4(17, "0.0.0.0", "255.255.255.255", udp(68, 67, b"\x01" * 240))),
        ethernet(mac("33:33:00:01:00:02"), 0x86DD, ipv6(17, "fe80::3", "ff02::1:2", udp(546, 547, b"\x01" * 60))),
        ethernet(mac("01:00:5e:00:00:fb"), 0x0800, ipv4(17, "192.0.2.43", "224.0.0.251", udp(5353, 5353, b"\0" * 60))),
        ethernet(mac("33:33:00:01:00:03"), 0x86DD, ipv6(17, "fe80::4", "ff02::1:3", udp(50000, 5355, b"\0" * 30))),
        ethernet(mac("01:00:5e:7f:ff:fa"), 0x0800,
                 ipv4(17, "192.0.2.44", "239.255.255.250", udp(50001, 1900, b"M-SEARCH * HTTP/1.1\r\n" * 6))),
        ethernet(BROADCAST, 0x0800, ipv4(17, "192.0.2.45", "192.0.2.255", udp(138, 138, b"\x11" * 180))),
        ethernet(BROADCAST, 0x0800, ipv4(17, "192.0.2.46", "192.0.2.255", udp(123, 123, b"\x1b" + b"\0" * 47))),
        ethernet(BROADCAST, 0x88BF, b"\0" * 50),  # RoMON
    ]


def identified_templates():
    """Frames a rule recognises without reporting them."""
    return [
        ethernet(mac("01:00:5e:00:00:16"), 0x0800, ipv4(2, "192.0.2.50", "224.0.0.22", bytes.fromhex("2200f9fe") + b"\0" * 12)),
        ethernet(mac("33:33:00:00:00:16"), 0x86DD,
                 ipv6_router_alert(58, "fe80::5", "ff02::16", icmpv6(143, 0, b"\0" * 20))),
        ethernet(mac("33:33:00:00:00:01"), 0x86DD, ipv6(58, "fe80::6", "ff02::1", icmpv6(136, 0, b"\0" * 24))),
        ethernet(mac("33:33:00:00:00:02"), 0x86DD, ipv6(58, "fe80::7", "ff02::2", icmpv6(133, 0, b"\0" * 8))),
    ]


def experiment_templates(experiment_ipv4, experiment_ipv6):
    return [
        ethernet(mac("02:aa:bb:cc:dd:ee"), 0x0800, ipv4(1, "203.0.113.9", experiment_ipv4, icmp_echo(), ttl=60)),
        ethernet(mac("02:aa:bb:cc:dd:ee"), 0x86DD,
                 ipv6(58, "2001:db8:1::9", experiment_ipv6, icmpv6(128, 0, bytes(range(32))), hop_limit=60)),
    ]


def malformed_templates():
    return [
        ethernet(BROADCAST, 0x0800, bytes.fromhex("4300")),  # IHL 3: too small, with padding
        ethernet(BROADCAST, 0x0800, ipv4(17, "192.0.2.60", "255.255.255.255", b"\0\x01\0\x02\0\x05\0\0" + b"\0" * 20)),
        BROADCAST + b"\0" * 7,  # 13 bytes: shorter than an Ethernet header
    ]


def filtered_templates():
    """What a plain capture holds besides: ARP and neighbour solicitations."""
    arp = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, b"\0" * 6, ip4("192.0.2.70"), b"\0" * 6, ip4("192.0.2.1"))
    return [
        ethernet(BROADCAST, 0x0806, arp),
        ethernet(mac("33:33:ff:00:00:01"), 0x86DD,
                 ipv6(58, "fe80::8", "ff02::1:ff00:1", icmpv6(135, 0, ip6("2001:db8::1") + bytes.fromhex("0101") + b"\0" * 6))),
    ]


def main():
    parser = argparse.ArgumentParser(description="Write a pcap capture with an exchange LAN's mix of frames.")
    parser.add_argument("output", help="the capture file to write")
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--sources", type=int, default=400, help="number of distinct source MACs")
    parser.add_argument("--experiment-ipv4", default="198.51.100.42")
    parser.add_argument("--experiment-ipv6", default="2001:db8:ee00::42")
    parser.add_argument("--pad-to", type=int, default=0, metavar="BYTES",
                        help="pad every frame at its end (an Ethernet trailer) to BYTES, for a capture of large frames")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    sources = [bytes([0x02, 0x00, 0x5e, rng.randrange(256), rng.randrange(256), i & 0xFF]) for i in range(args.sources)]
    # As on a real LAN, most members send nothing bad: each known-bad kind
    # comes from two or three misconfigured routers, and the experiment
    # pings from a few probes.
    everyone = list(range(len(sources)))
    misconfigured = lambda: rng.sample(everyone[:40], rng.randint(2, 3))
    probes = everyone[:4]

    groups = [
        (700, unknown_templates(), lambda: everyone),
        (100, known_bad_templates(), misconfigured),
        (80, identified_templates(), lambda: everyone),
        (20, experiment_templates(args.experiment_ipv4, args.experiment_ipv6), lambda: probes),
        (5, malformed_templates(), lambda: everyone),
        (95, filtered_templates(), lambda: everyone),
    ]
    # One weighted draw per frame over all templates, then one of the
    # template's senders.
    templates, weights, senders = [], [], []
    for share, group, senders_of in groups:
        for template in group:
            templates.append(template)
            weights.append(share / len(group))
            senders.append(senders_of())

    chosen = rng.choices(range(len(templates)), weights=weights, k=args.frames)
    source_of = [rng.choice(senders[t]) for t in chosen]

    with open(args.output, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        seconds, microseconds = 1_700_000_000, 0
        chunk = []
        for n in range(args.frames):
            template = templates[chosen[n]]
            # Every frame but the too-short one carries its sender's MAC.
            frame = template[:6] + sources[source_of[n]] + template[12:] if len(template) >= 14 else template
            if len(frame) < args.pad_to:
                frame += bytes(args.pad_to - len(frame))
            microseconds += 37 + (n * 7919) % 200
            if microseconds >= 1_000_000:
                seconds += microseconds // 1_000_000
                microseconds %= 1_000_000
            chunk.append(struct.pack("<IIII", seconds, microseconds, len(frame), len(frame)))
            chunk.append(frame)
            if len(chunk) >= 8192:
                out.write(b"".join(chunk))
                chunk.clear()
        out.write(b"".join(chunk))
    return 0


if __name__ == "__main__":
    sys.exit(main())
