"""Frame builders and the lab's fixture frames.

Every fixture frame states next to its bytes what the daemon must make of it:
the labels of the records it must produce (in order), whether it is only
identified, sampled as unknown, sampled as an experiment packet, or refused by
the decoder with a given "huh" text. The lab's assertions are computed from
these statements, never from the daemon's output.

Each frame goes out of the member's side of the lab link, so it has to pass
the capture filter: broadcast or multicast destination MAC (ARP and neighbour
solicitations excluded), or ICMP/ICMPv6 to the experiment hosts.
"""

import ipaddress
import struct

EXPERIMENT_IPV4 = "198.51.100.42"
EXPERIMENT_IPV6 = "2001:db8:ee00::42"

BROADCAST = "ff:ff:ff:ff:ff:ff"

# Kinds of frames, and what each one does to the daemon's counters.
REPORT = "report"          # identified, one record per label
IDENTIFY = "identify"      # identified, no record, no sample
UNKNOWN = "unknown"        # matches nothing: sampled while the token bucket lasts
EXPERIMENT = "experiment"  # ICMP/ICMPv6 to an experiment host: always sampled
HUH = "huh"                # refused by the decoder: one log line, nothing else


class Frame:
    def __init__(self, name, data, kind, labels=(), huh=None, identified=None):
        self.name = name
        self.data = bytes(data)
        self.kind = kind
        self.labels = list(labels)
        self.huh = huh
        # An experiment frame can match a reporting rule as well (DEC-MOP's
        # destination MAC); then it is identified, reported and sampled.
        self.identified = identified if identified is not None else kind in (REPORT, IDENTIFY)

    def source_mac(self):
        return ":".join("%02x" % b for b in self.data[6:12])


# --- building blocks -------------------------------------------------------

def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def ipv4_multicast_mac(address):
    low = int(ipaddress.IPv4Address(address)) & 0x7FFFFF
    return "01:00:5e:%02x:%02x:%02x" % (low >> 16, (low >> 8) & 0xFF, low & 0xFF)


def ipv6_multicast_mac(address):
    low = ipaddress.IPv6Address(address).packed[12:]
    return "33:33:" + ":".join("%02x" % b for b in low)


def ethernet(dst, src, ethertype, payload):
    return mac(dst) + mac(src) + struct.pack("!H", ethertype) + payload


def ieee8023(dst, src, llc_payload):
    """An 802.3 frame: the type/length field carries the payload length."""
    return mac(dst) + mac(src) + struct.pack("!H", len(llc_payload)) + llc_payload


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def ipv4(src, dst, protocol, payload, ttl=1, ihl=5, total_length=None, options=b""):
    length = 20 + len(options) + len(payload) if total_length is None else total_length
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, length, 0x1234, 0, ttl, protocol, 0,
                         ipaddress.IPv4Address(src).packed, ipaddress.IPv4Address(dst).packed) + options
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def ipv6(src, dst, next_header, payload, hop_limit=1, payload_length=None):
    length = len(payload) if payload_length is None else payload_length
    return (struct.pack("!IHBB", 0x60000000, length, next_header, hop_limit) +
            ipaddress.IPv6Address(src).packed + ipaddress.IPv6Address(dst).packed + payload)


def _pseudo6(src, dst, protocol, length):
    return (ipaddress.IPv6Address(src).packed + ipaddress.IPv6Address(dst).packed +
            struct.pack("!IxxxB", length, protocol))


def udp4(src, dst, sport, dport, data):
    segment = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data
    pseudo = ipaddress.IPv4Address(src).packed + ipaddress.IPv4Address(dst).packed + struct.pack("!xBH", 17, len(segment))
    segment = segment[:6] + struct.pack("!H", checksum(pseudo + segment) or 0xFFFF) + segment[8:]
    return ipv4(src, dst, 17, segment)


def udp6(src, dst, sport, dport, data):
    segment = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data
    segment = segment[:6] + struct.pack("!H", checksum(_pseudo6(src, dst, 17, len(segment)) + segment) or 0xFFFF) + segment[8:]
    return ipv6(src, dst, 17, segment)


def icmpv6_message(src, dst, icmp_type, code, body):
    message = struct.pack("!BBH", icmp_type, code, 0) + body
    return message[:2] + struct.pack("!H", checksum(_pseudo6(src, dst, 58, len(message)) + message)) + message[4:]


def icmpv6(src, dst, icmp_type, code, body, hop_limit=255):
    return ipv6(src, dst, 58, icmpv6_message(src, dst, icmp_type, code, body), hop_limit=hop_limit)


def icmp_echo(ident, seq, data):
    message = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data
    return message[:2] + struct.pack("!H", checksum(message)) + message[4:]


def ping4(src_mac, dst_mac, src, seq, ident=0x1ab0):
    payload = icmp_echo(ident, seq, bytes(range(56)))
    return ethernet(dst_mac, src_mac, 0x0800, ipv4(src, EXPERIMENT_IPV4, 1, payload, ttl=64))


def ping6(src_mac, dst_mac, src, seq, ident=0x1ab0):
    body = struct.pack("!HH", ident, seq) + bytes(range(56))
    return ethernet(dst_mac, src_mac, 0x86DD, icmpv6(src, EXPERIMENT_IPV6, 128, 0, body, hop_limit=64))


def pad(frame, size=60):
    """Ethernet padding up to the 60-byte minimum, as a real NIC sends it."""
    return frame + bytes(max(0, size - len(frame)))


# --- the lab's fixture -------------------------------------------------------

MEMBER_IPV4 = "206.223.115.78"
MEMBER_LL = "fe80::1ab0:ff:fe00:2"


def member_mac(group, index):
    """Source MACs of fixture frames: 02:1a:b0:<group>:00:<index>, locally administered."""
    return "02:1a:b0:%02x:00:%02x" % (group, index)


def filler(src):
    """A full-size frame that the decoder refuses and that changes no counter.

    tcpdump, writing to a pipe, keeps up to 4096 bytes of its output in a
    buffer; a few of these push everything sent before them to the daemon.
    """
    return Frame("filler", ethernet(BROADCAST, src, 0x86DD,
                                    ipv6(MEMBER_LL, "ff02::1", 59, bytes(1460), payload_length=0)),
                 HUH, huh="IPv6 length 0, but next header is NoNextHeader, not HopByHop")


FILLER_HUH = "IPv6 length 0, but next header is NoNextHeader, not HopByHop"


def main_fixture(daemon_mac):
    """The first minute's frames: one per reporting rule and the other kinds."""
    n = iter(range(1, 256))
    s = lambda: member_mac(1, next(n))  # noqa: E731 - a fresh source MAC per frame
    v4 = MEMBER_IPV4
    ll = MEMBER_LL
    llc_osi = lambda nlpid: b"\xfe\xfe\x03" + bytes([nlpid]) + bytes(26)  # noqa: E731
    frames = [
        # Ethernet rules (802.3 frames carry their length in the type field).
        Frame("ES-IS hello", ieee8023("09:00:2b:00:00:04", s(), llc_osi(0x82)), REPORT, ["ES-IS"]),
        Frame("IS-IS hello", ieee8023("01:80:c2:00:00:14", s(), llc_osi(0x83)), REPORT, ["IS-IS"]),
        Frame("IS-IS to the CDP address", ieee8023("01:00:0c:cc:cc:cc", s(), llc_osi(0x83)), REPORT, ["IS-IS", "CDP"]),
        Frame("STP BPDU", ieee8023("01:80:c2:00:00:00", s(), b"\x42\x42\x03\x00\x00" + bytes(33)), REPORT, ["STP"]),
        Frame("PPPoE discovery", pad(ethernet(BROADCAST, s(), 0x8863, b"\x11\x09\x00\x00\x00\x04\x01\x01\x00\x00")), REPORT, ["PPOE"]),
        Frame("PPPoE session", pad(ethernet(BROADCAST, s(), 0x8864, b"\x11\x00\x00\x01\x00\x02\xc0\x21")), REPORT, ["PPOE"]),
        Frame("PPP", pad(ethernet(BROADCAST, s(), 0x880B, b"\xff\x03\xc0\x21")), REPORT, ["PPOE"]),
        Frame("LLDP", pad(ethernet("01:80:c2:00:00:0e", s(), 0x88CC, b"\x02\x07\x04\x02\x1a\xb0\x00\x00\x09\x00\x00")), REPORT, ["LLDP"]),
        Frame("CFM", pad(ethernet("01:80:c2:00:00:30", s(), 0x8902, b"\x00\x01\x04\x46" + bytes(8))), REPORT, ["IEEE 802.1Q"]),
        Frame("RoMON", pad(ethernet(BROADCAST, s(), 0x88BF, b"\x00\x01" + bytes(20))), REPORT, ["RoMON"]),
        Frame("DEC MOP console", pad(ethernet("ab:00:00:02:00:00", s(), 0x6002, b"\x07\x00\x01\x00")), REPORT, ["DEC-MOP"]),
        Frame("CDP", ieee8023("01:00:0c:cc:cc:cc", s(), b"\xaa\xaa\x03\x00\x00\x0c\x20\x00\x02\xb4" + bytes(30)), REPORT, ["CDP"]),
        # IPv4 rules.
        Frame("OSPF hello", ethernet(ipv4_multicast_mac("224.0.0.5"), s(), 0x0800, ipv4(v4, "224.0.0.5", 89, b"\x02\x01\x00\x2c" + bytes(40))), REPORT, ["OSPF"]),
        Frame("PIMv4 hello", ethernet(ipv4_multicast_mac("224.0.0.13"), s(), 0x0800, ipv4(v4, "224.0.0.13", 103, b"\x20\x00\x00\x00" + bytes(26))), REPORT, ["PIM"]),
        Frame("VRRP", ethernet(ipv4_multicast_mac("224.0.0.18"), s(), 0x0800, ipv4(v4, "224.0.0.18", 112, b"\x21\x01\x64\x01\x00\x01\x00\x00" + bytes(12), ttl=255)), REPORT, ["VRRP"]),
        # IPv6 rules.
        Frame("OSPFv3 hello", ethernet(ipv6_multicast_mac("ff02::5"), s(), 0x86DD, ipv6(ll, "ff02::5", 89, b"\x03\x01\x00\x24" + bytes(32))), REPORT, ["OSPFv3"]),
        Frame("PIMv6 hello", ethernet(ipv6_multicast_mac("ff02::d"), s(), 0x86DD, ipv6(ll, "ff02::d", 103, b"\x20\x00\x00\x00" + bytes(26))), REPORT, ["PIM"]),
        Frame("router advertisement", ethernet(ipv6_multicast_mac("ff02::1"), s(), 0x86DD, icmpv6(ll, "ff02::1", 134, 0, b"\x40\x00\x07\x08" + bytes(8))), REPORT, ["RA"]),
        # UDP rules.
        Frame("MAC-Telnet", ethernet(BROADCAST, "02:1a:b0:0f:00:01", 0x0800, udp4(v4, "255.255.255.255", 20561, 20561, b"\x01\x00\x02\x1a\xb0\x0f\x00\x01" + bytes(14))), REPORT, ["MikroTik MAC-Telnet"]),
        Frame("DHCP discover", ethernet(BROADCAST, s(), 0x0800, udp4("0.0.0.0", "255.255.255.255", 68, 67, b"\x01\x01\x06\x00" + bytes(240))), REPORT, ["DHCPv4"]),
        Frame("DHCPv6 solicit", ethernet(ipv6_multicast_mac("ff02::1:2"), s(), 0x86DD, udp6(ll, "ff02::1:2", 546, 547, b"\x01\x00\x00\x01" + bytes(8))), REPORT, ["DHCPv6"]),
        Frame("LDP hello", ethernet(ipv4_multicast_mac("224.0.0.2"), s(), 0x0800, udp4(v4, "224.0.0.2", 646, 646, b"\x00\x01\x00\x1e" + bytes(30))), REPORT, ["LDP"]),
        Frame("broadcast NTP", ethernet(BROADCAST, s(), 0x0800, udp4(v4, "255.255.255.255", 123, 123, b"\x25\x02\x06\xec" + bytes(44))), REPORT, ["Broadcast NTP"]),
        Frame("NetBIOS datagram", ethernet(BROADCAST, s(), 0x0800, udp4(v4, "206.223.115.255", 138, 138, b"\x11\x02" + bytes(30))), REPORT, ["NetBIOS"]),
        Frame("NetBIOS name query", ethernet(BROADCAST, s(), 0x0800, udp4(v4, "206.223.115.255", 137, 137, b"\x80\x00\x01\x10" + bytes(30))), REPORT, ["NetBIOS"]),
        Frame("MikroTik discovery", ethernet(BROADCAST, s(), 0x0800, udp4(v4, "255.255.255.255", 5678, 5678, b"\x00\x01\x00\x06" + bytes(20))), REPORT, ["MikroTik Discovery"]),
        Frame("MikroTik discovery v6", ethernet(ipv6_multicast_mac("ff02::1"), s(), 0x86DD, udp6(ll, "ff02::1", 5678, 5678, b"\x00\x01\x00\x06" + bytes(20))), REPORT, ["MikroTik Discovery"]),
        Frame("mDNS", ethernet(ipv4_multicast_mac("224.0.0.251"), s(), 0x0800, udp4(v4, "224.0.0.251", 5353, 5353, bytes(12) + b"\x05local\x00")), REPORT, ["MDNS"]),
        Frame("LLMNR", ethernet(ipv4_multicast_mac("224.0.0.252"), s(), 0x0800, udp4(v4, "224.0.0.252", 49152, 5355, bytes(12) + b"\x04wpad\x00")), REPORT, ["LLMNR"]),
        Frame("mDNS port to LLMNR port", ethernet(ipv4_multicast_mac("224.0.0.252"), s(), 0x0800, udp4(v4, "224.0.0.252", 5353, 5355, bytes(16))), REPORT, ["MDNS", "LLMNR"]),
        Frame("SSDP", ethernet(ipv4_multicast_mac("239.255.255.250"), s(), 0x0800, udp4(v4, "239.255.255.250", 49152, 1900, b"M-SEARCH * HTTP/1.1\r\n\r\n")), REPORT, ["SSDP"]),
        Frame("DNS to broadcast", ethernet(BROADCAST, s(), 0x0800, udp4(v4, "206.223.115.255", 49152, 53, bytes(12) + b"\x03ixp\x00")), REPORT, ["DNS-Broadcast"]),
        # Known, not reported.
        Frame("Extreme SNAP", ieee8023("01:e0:2b:00:00:00", s(), b"\xaa\xaa\x03\x00\xe0\x2b\x00\xbb" + bytes(30)), IDENTIFY),
        Frame("EtherType 0x9998", pad(ethernet(BROADCAST, s(), 0x9998, b"\x01")), IDENTIFY),
        Frame("Arista OUI ext", pad(ethernet("01:1c:73:ff:ff:ff", s(), 0x88B7, b"\x00\x1c\x73\x00\x01")), IDENTIFY),
        Frame("IGMP query", pad(ethernet(ipv4_multicast_mac("224.0.0.1"), s(), 0x0800, ipv4(v4, "224.0.0.1", 2, b"\x11\x64\xee\x9b\x00\x00\x00\x00"))), IDENTIFY),
        Frame("router solicitation", ethernet(ipv6_multicast_mac("ff02::2"), s(), 0x86DD, icmpv6(ll, "ff02::2", 133, 0, bytes(4))), IDENTIFY),
        Frame("neighbour advertisement", ethernet(ipv6_multicast_mac("ff02::1"), s(), 0x86DD, icmpv6(ll, "ff02::1", 136, 0, b"\x20" + bytes(3) + ipaddress.IPv6Address(ll).packed)), IDENTIFY),
        Frame("MLDv2 report behind hop-by-hop", ethernet(ipv6_multicast_mac("ff02::16"), s(), 0x86DD,
              ipv6(ll, "ff02::16", 0, b"\x3a\x00\x05\x02\x00\x00\x01\x00" + icmpv6_message(ll, "ff02::16", 143, 0, bytes(4)))), IDENTIFY),
        # Unknown: the token bucket grants the first 10 of a burst, refuses the rest.
        Frame("UDP to a group", ethernet(ipv4_multicast_mac("239.1.2.3"), s(), 0x0800, udp4(v4, "239.1.2.3", 40000, 9999, b"unknown-1")), UNKNOWN),
        Frame("UDP to a v6 group", ethernet(ipv6_multicast_mac("ff05::1:3"), s(), 0x86DD, udp6(ll, "ff05::1:3", 40000, 9999, b"unknown-2")), UNKNOWN),
        Frame("VLAN tagged broadcast", pad(ethernet(BROADCAST, s(), 0x8100, b"\x00\x64\x88\xb5" + bytes(28))), UNKNOWN),
        Frame("802.3 single byte AA", pad(ieee8023("03:00:00:00:00:01", s(), b"\xaa")), UNKNOWN),
        Frame("OUI extended EtherType, other OUI", pad(ethernet("01:1c:73:00:00:01", s(), 0x88B7, b"")), UNKNOWN),
        Frame("DHCPv6 ports over IPv4", ethernet(ipv4_multicast_mac("239.0.0.1"), s(), 0x0800, udp4(v4, "239.0.0.1", 546, 547, b"unknown-6")), UNKNOWN),
    ]
    for i in range(7, 13):
        group = "239.1.2.%d" % i
        frames.append(Frame("UDP to group %d" % i, ethernet(ipv4_multicast_mac(group), s(), 0x0800,
                                                             udp4(v4, group, 40000, 9999, b"unknown-%d" % i)), UNKNOWN))
    frames += [
        # Experiment packets: sampled without a token.
        Frame("ping to the experiment host", ping4(s(), daemon_mac, v4, 1, ident=0xe1), EXPERIMENT),
        Frame("ping6 to the experiment host", ping6(s(), daemon_mac, ll, 1, ident=0xe2), EXPERIMENT),
        Frame("RA to the experiment host", ethernet(daemon_mac, s(), 0x86DD, icmpv6(ll, EXPERIMENT_IPV6, 134, 0, bytes(12))), EXPERIMENT),
        Frame("ping to the experiment host at the DEC MOP address", ping4(s(), "ab:00:00:02:00:00", v4, 1, ident=0xe4),
              EXPERIMENT, ["DEC-MOP"], identified=True),
    ]
    frames += malformed_frames(lambda: member_mac(1, next(n)))
    return frames


def malformed_frames(s):
    v4 = MEMBER_IPV4
    ll = MEMBER_LL
    group = ipv4_multicast_mac("224.0.0.9")
    udp_len5 = struct.pack("!HHHH", 520, 520, 5, 0) + bytes(16)
    tcp_off4 = struct.pack("!HHIIBBHHH", 179, 179, 1, 0, 0x40, 0x02, 1024, 0, 0) + bytes(8)
    return [
        Frame("IPv4 IHL 4", pad(ethernet(group, s(), 0x0800, ipv4(v4, "224.0.0.9", 17, bytes(20), ihl=4))), HUH,
              huh="Invalid (too small) IP header length (4 < 5)"),
        Frame("IPv4 total length 10", pad(ethernet(group, s(), 0x0800, ipv4(v4, "224.0.0.9", 17, bytes(20), total_length=10))), HUH,
              huh="Invalid (too small) IP length (10 < 20)"),
        Frame("IPv4 IHL beyond total length", pad(ethernet(group, s(), 0x0800, ipv4(v4, "224.0.0.9", 17, bytes(20), ihl=15, total_length=40))), HUH,
              huh="Invalid IP header length > IP length (15 > 40)"),
        Frame("UDP length 5", ethernet(group, s(), 0x0800, ipv4(v4, "224.0.0.9", 17, udp_len5)), HUH,
              huh="UDP packet too small: 5 bytes"),
        Frame("TCP data offset 4", ethernet(group, s(), 0x0800, ipv4(v4, "224.0.0.9", 6, tcp_off4)), HUH,
              huh="Invalid TCP data offset 4 < 5"),
        Frame("IPv6 length 0 with UDP", pad(ethernet(ipv6_multicast_mac("ff02::9"), s(), 0x86DD, ipv6(ll, "ff02::9", 17, bytes(16), payload_length=0))), HUH,
              huh="IPv6 length 0, but next header is UDP, not HopByHop"),
        Frame("IPv6 cut to 30 bytes", ethernet(ipv6_multicast_mac("ff02::9"), s(), 0x86DD, ipv6(ll, "ff02::9", 17, b"")[:30]), HUH,
              huh="panic: runtime error: slice bounds out of range [:40] with capacity 30"),
        # The Ethernet header alone would be DEC-MOP; a broken IP header behind
        # it means the frame is only logged.
        Frame("DEC MOP address with IHL 3", pad(ethernet("ab:00:00:02:00:00", s(), 0x0800, ipv4(v4, "224.0.0.9", 17, bytes(20), ihl=3))), HUH,
              huh="Invalid (too small) IP header length (3 < 5)"),
    ]


# --- pcap files for tcpreplay ----------------------------------------------

def write_pcap(path, frames, interval=0.0):
    """A microsecond pcap file; `interval` seconds between frames (0 for a burst)."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, frame in enumerate(frames):
            data = frame.data if isinstance(frame, Frame) else frame
            micros = int(round(i * interval * 1e6))
            out.write(struct.pack("<IIII", 1_700_000_000 + micros // 1_000_000, micros % 1_000_000, len(data), len(data)))
            out.write(data)


def read_pcap(body):
    """Parses a classic little-endian microsecond pcap file: (header fields, records)."""
    if len(body) < 24:
        raise ValueError("pcap shorter than its header: %d bytes" % len(body))
    header = struct.unpack("<IHHiIII", body[:24])
    records = []
    offset = 24
    while offset < len(body):
        if offset + 16 > len(body):
            raise ValueError("pcap ends inside a record header at %d" % offset)
        seconds, micros, caplen, origlen = struct.unpack("<IIII", body[offset:offset + 16])
        data = body[offset + 16:offset + 16 + caplen]
        if len(data) != caplen:
            raise ValueError("pcap ends inside a record at %d" % offset)
        records.append((seconds, micros, caplen, origlen, data))
        offset += 16 + caplen
    return header, records
