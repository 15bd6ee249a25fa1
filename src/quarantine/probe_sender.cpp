/*
 * Looks up an interface's index and hardware address over one raw packet socket, then hands all
 * three to a sender that keeps them for its lifetime. Opening yields either a ready sender or an
 * error with no socket left open. From then on each send passes one complete Ethernet frame to the
 * kernel, directed by the stored index.
 */
#include "quarantine/probe_sender.h"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ixsentry::quarantine {
namespace {

class RawProbeSender final : public ProbeSender {
 public:
  RawProbeSender(int fd, int ifindex, MACAddress mac) : fd_(fd), ifindex_(ifindex), mac_(mac) {}
  ~RawProbeSender() override { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  RawProbeSender(const RawProbeSender&) = delete;
  RawProbeSender& operator=(const RawProbeSender&) = delete;

  MACAddress mac() const override { return mac_; }

  Result<void> send(std::span<const uint8_t> frame) override {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifindex_;
    to.sll_halen = 6;
    // The destination is the frame's own first six bytes, so the caller must pass at least that
    // many.
    std::copy_n(frame.begin(), 6, to.sll_addr);
    const ssize_t sent =
        ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(frame.size())) return fail(std::string("probe not sent: ") + std::strerror(errno));
    return {};
  }

 private:
  int fd_;
  int ifindex_;
  MACAddress mac_;
};

}  // namespace

Result<std::unique_ptr<ProbeSender>> openRawProbeSender(const std::string& interface) {
  if (interface.size() >= IFNAMSIZ) return fail("interface name too long: " + interface);
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);  // protocol 0: sends only, receives nothing
  if (fd < 0) return fail(std::string("cannot open a raw packet socket for the probe: ") + std::strerror(errno));
  ifreq request{};
  // The length check above leaves at least one zero byte after the name, which terminates it.
  std::copy(interface.begin(), interface.end(), request.ifr_name);
  if (::ioctl(fd, SIOCGIFINDEX, &request) != 0) {
    // close may change errno, so it is saved first.
    const int error = errno;
    ::close(fd);
    return fail("no interface " + interface + ": " + std::strerror(error));
  }
  // Both answers share a union in `request`, so the index is copied out before the next call
  // overwrites it.
  const int ifindex = request.ifr_ifindex;
  if (::ioctl(fd, SIOCGIFHWADDR, &request) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("cannot read the MAC of " + interface + ": " + std::strerror(error));
  }
  MACAddress mac;
  std::copy_n(reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data), 6, mac.begin());
  return std::unique_ptr<ProbeSender>(new RawProbeSender(fd, ifindex, mac));
}

}  // namespace ixsentry::quarantine
