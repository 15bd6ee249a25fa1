// Address-resolution frames for the sensor's tests, in hex pieces that read
// as their fields: Ethernet (optionally tagged), ARP, IPv6 and ND.
#pragma once

#include <string>
#include <string_view>

namespace ixsentry::testing::arpnd {

inline const std::string broadcast = "ffffffffffff";
inline const std::string macA = "020000000001";
inline const std::string macB = "020000000002";

inline std::string ethernet(std::string_view dst, std::string_view src, std::string_view type) {
  return std::string(dst) + " " + std::string(src) + " " + std::string(type) + " ";
}

// ARP for IPv4 over Ethernet: operation 1 or 2.
inline std::string arp(int operation, std::string_view senderMAC, std::string_view senderIP, std::string_view targetMAC,
                       std::string_view targetIP) {
  return "0001 0800 06 04 000" + std::to_string(operation) + " " + std::string(senderMAC) + " " +
         std::string(senderIP) + " " + std::string(targetMAC) + " " + std::string(targetIP);
}

// An IPv6 header with hop limit 255 and ICMPv6 next; `length` in hex (4 digits).
inline std::string ipv6(std::string_view length, std::string_view src, std::string_view dst,
                        std::string_view hopLimit = "ff") {
  return "60000000 " + std::string(length) + " 3a " + std::string(hopLimit) + " " + std::string(src) + " " +
         std::string(dst) + " ";
}

inline const std::string unspecified6 = "00000000000000000000000000000000";
inline const std::string host1 = "20010db8000000000000000000000001";       // 2001:db8::1
inline const std::string host2 = "20010db8000000000000000000000002";       // 2001:db8::2
inline const std::string solicited2 = "ff0200000000000000000001ff000002";  // ff02::1:ff00:2
inline const std::string allNodes = "ff020000000000000000000000000001";

inline std::string sourceLinkLayer(std::string_view mac) { return "0101 " + std::string(mac) + " "; }
inline std::string targetLinkLayer(std::string_view mac) { return "0201 " + std::string(mac) + " "; }

}  // namespace ixsentry::testing::arpnd
