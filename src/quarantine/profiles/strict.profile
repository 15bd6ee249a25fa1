# The rules most exchanges publish for a port on the peering LAN.
description  Ethernet II with IPv4, ARP and IPv6 only; broadcast only for ARP, multicast only for IPv6 neighbour discovery

ethertypes   0x0800 0x0806 0x86dd
broadcast    arp
multicast    neighbour-discovery

check  vlan-tag              fail
check  source-mac            fail
check  router-advertisement  fail
check  proxy-arp             fail
check  arp-nd-addresses      fail
check  gratuitous-arp        warn
check  ipv6-source           warn
check  deny-list             fail
check  non-unicast           fail
check  ethertype             fail
