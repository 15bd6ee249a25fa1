# The strict rules, with multicast listener discovery (MLD) allowed as some
# exchanges do.
description  Ethernet II with IPv4, ARP and IPv6 only; broadcast only for ARP, multicast only for IPv6 neighbour and multicast listener discovery

ethertypes   0x0800 0x0806 0x86dd
broadcast    arp
multicast    neighbour-discovery mld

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
