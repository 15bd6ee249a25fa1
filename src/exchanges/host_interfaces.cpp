// Interfaces and addresses straight from the kernel's routing netlink dumps:
// the link dump lists every interface (down, loopback and virtual ones too)
// in the kernel's order, and the address dump carries each address's own
// interface index, so labelled IPv4 aliases ("eth0:1") stay with their
// interface.
#include "exchanges/host_interfaces.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace ixsentry {
namespace {

// Reads a fixed-layout kernel header out of the byte stream without assuming
// the buffer position is aligned for it.
template <typename T>
T loadStruct(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::unexpected<Error> systemError(const char* operation, int number) {
  return fail(std::string(operation) + ": " + std::strerror(number));
}

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One message of a dump: its type and the payload after the netlink header.
using DumpVisitor = std::function<void(uint16_t type, const uint8_t* payload, size_t length)>;

// How a dump that was read to its end ended: whole, or marked by the kernel
// as interrupted because the table changed while it was read.
enum class DumpEnd { complete, interrupted };

// Sends one dump request (`requestType` with a family-only body of
// `bodyLength` bytes) and hands every answer message to `visit`.
Result<DumpEnd> runDumpOnce(uint16_t requestType, size_t bodyLength, const DumpVisitor& visit) {
  NetlinkSocket socket;
  if (socket.fd() < 0) return systemError("netlink socket", errno);
  // Header plus a zeroed family body (ifinfomsg or ifaddrmsg, both start with
  // the family byte; AF_UNSPEC asks for every family).
  uint8_t request[NLMSG_HDRLEN + 64] = {};
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodyLength));
  header.nlmsg_type = requestType;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = 1;
  std::memcpy(request, &header, sizeof header);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.fd(), request, header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return systemError("netlink send", errno);
  }

  std::vector<uint8_t> buffer(64 * 1024);
  bool interrupted = false;
  for (;;) {
    // Peek at the datagram's full length first: a read into a buffer that is
    // too small would cut it silently and lose interfaces.
    const ssize_t waiting = ::recv(socket.fd(), buffer.data(), 0, MSG_PEEK | MSG_TRUNC);
    if (waiting > static_cast<ssize_t>(buffer.size())) buffer.resize(static_cast<size_t>(waiting));
    const ssize_t received = waiting < 0 ? waiting : ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return systemError("netlink receive", errno);
    }
    size_t at = 0;
    const size_t end = static_cast<size_t>(received);
    while (end - at >= sizeof(nlmsghdr)) {
      const nlmsghdr message = loadStruct<nlmsghdr>(buffer.data() + at);
      if (message.nlmsg_len < sizeof(nlmsghdr) || message.nlmsg_len > end - at) {
        return fail("netlink receive: malformed message");
      }
      if (message.nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (message.nlmsg_type == NLMSG_DONE) {
        return interrupted ? DumpEnd::interrupted : DumpEnd::complete;
      }
      if (message.nlmsg_type == NLMSG_ERROR) {
        int code = 0;
        if (message.nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
          code = loadStruct<int>(buffer.data() + at + NLMSG_HDRLEN);
        }
        return systemError("netlink dump", code < 0 ? -code : EPROTO);
      }
      visit(message.nlmsg_type, buffer.data() + at + NLMSG_HDRLEN, message.nlmsg_len - NLMSG_HDRLEN);
      at += NLMSG_ALIGN(message.nlmsg_len);
    }
  }
}

// A dump that the kernel marks as interrupted (the table changed while it
// was read) may have missed or doubled entries; it is read again.
Result<void> runDump(uint16_t requestType, size_t bodyLength, const DumpVisitor& visit,
                     const std::function<void()>& restart) {
  constexpr int attempts = 5;
  for (int attempt = 1;; ++attempt) {
    restart();
    const Result<DumpEnd> end = runDumpOnce(requestType, bodyLength, visit);
    if (!end) return std::unexpected(end.error());
    if (*end == DumpEnd::complete) return {};
    if (attempt == attempts) return fail("netlink dump: interrupted too often");
  }
}

// Calls `visit` with each attribute (type without flag bits, payload) found
// in `length` bytes starting at `at`.
template <typename Visit>
void forEachAttribute(const uint8_t* at, size_t length, Visit visit) {
  size_t offset = 0;
  while (length - offset >= sizeof(rtattr)) {
    const rtattr attribute = loadStruct<rtattr>(at + offset);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length - offset) return;
    visit(static_cast<uint16_t>(attribute.rta_type & NLA_TYPE_MASK), at + offset + RTA_LENGTH(0),
          attribute.rta_len - RTA_LENGTH(0));
    offset += RTA_ALIGN(attribute.rta_len);
    if (offset > length) return;
  }
}

struct Link {
  int index;
  std::string name;
};

Result<std::vector<Link>> listLinks() {
  std::vector<Link> links;
  const auto visit = [&](uint16_t type, const uint8_t* payload, size_t length) {
    if (type != RTM_NEWLINK || length < sizeof(ifinfomsg)) return;
    const ifinfomsg info = loadStruct<ifinfomsg>(payload);
    const size_t headerLength = NLMSG_ALIGN(sizeof(ifinfomsg));
    if (length < headerLength) return;
    Link link{info.ifi_index, {}};
    forEachAttribute(payload + headerLength, length - headerLength,
                     [&](uint16_t attributeType, const uint8_t* value, size_t valueLength) {
                       if (attributeType != IFLA_IFNAME) return;
                       const void* nul = std::memchr(value, '\0', valueLength);
                       link.name.assign(reinterpret_cast<const char*>(value),
                                        nul ? static_cast<const uint8_t*>(nul) - value : valueLength);
                     });
    if (!link.name.empty()) links.push_back(std::move(link));
  };
  if (Result<void> dumped = runDump(RTM_GETLINK, sizeof(ifinfomsg), visit, [&] { links.clear(); }); !dumped) {
    return std::unexpected(dumped.error());
  }
  return links;
}

}  // namespace

Result<std::vector<std::string>> listHostInterfaces() {
  const Result<std::vector<Link>> links = listLinks();
  if (!links) return std::unexpected(links.error());
  std::vector<std::string> names;
  names.reserve(links->size());
  for (const Link& link : *links) names.push_back(link.name);
  return names;
}

Result<std::optional<std::vector<IPPrefix>>> interfaceAddresses(const std::string& name) {
  const Result<std::vector<Link>> links = listLinks();
  if (!links) return std::unexpected(links.error());
  int index = -1;
  for (const Link& link : *links) {
    if (link.name == name) index = link.index;
  }
  if (index < 0) return std::nullopt;

  std::vector<IPPrefix> addresses;
  const auto visit = [&](uint16_t type, const uint8_t* payload, size_t length) {
    if (type != RTM_NEWADDR || length < sizeof(ifaddrmsg)) return;
    const ifaddrmsg info = loadStruct<ifaddrmsg>(payload);
    if (static_cast<int>(info.ifa_index) != index) return;
    if (info.ifa_family != AF_INET && info.ifa_family != AF_INET6) return;
    const size_t addressLength = info.ifa_family == AF_INET ? 4 : 16;
    const size_t headerLength = NLMSG_ALIGN(sizeof(ifaddrmsg));
    if (length < headerLength) return;
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the same, or
    // the peer's on a point-to-point link.
    std::optional<std::array<uint8_t, 16>> local;
    std::optional<std::array<uint8_t, 16>> address;
    forEachAttribute(payload + headerLength, length - headerLength,
                     [&](uint16_t attributeType, const uint8_t* value, size_t valueLength) {
                       if (valueLength < addressLength) return;
                       std::array<uint8_t, 16> raw{};
                       std::memcpy(raw.data(), value, addressLength);
                       if (attributeType == IFA_LOCAL) local = raw;
                       if (attributeType == IFA_ADDRESS) address = raw;
                     });
    const auto& own = local ? local : address;
    if (!own) return;
    IPPrefix prefix;
    if (info.ifa_family == AF_INET) {
      prefix.address = IPAddress::fromIPv4({(*own)[0], (*own)[1], (*own)[2], (*own)[3]});
    } else {
      prefix.address.isIPv4 = false;  // kept as the kernel holds it, even if mapped
      prefix.address.bytes = *own;
    }
    prefix.length = info.ifa_prefixlen;
    addresses.push_back(prefix);
  };
  if (Result<void> dumped = runDump(RTM_GETADDR, sizeof(ifaddrmsg), visit, [&] { addresses.clear(); }); !dumped) {
    return std::unexpected(dumped.error());
  }
  return addresses;
}

}  // namespace ixsentry
