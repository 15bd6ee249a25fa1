// Auto-detection against real kernel interfaces: each test builds its own
// interfaces inside a network namespace of its own, on a thread that alone
// lives in that namespace, so the host's interfaces never take part.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "exchanges/exchange_table.h"
#include "exchanges/host_interfaces.h"
#include "support/log_capture.h"

namespace ixsentry {
namespace {

// Runs `body` on a new thread inside a new, empty network namespace. Returns
// why that was impossible, or "" once `body` has run.
std::string runInFreshNetworkNamespace(const std::function<void()>& body) {
  std::string whyNot;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      whyNot = std::string("cannot make a network namespace (needs root or CAP_SYS_ADMIN): ") + std::strerror(errno);
      return;
    }
    // Bridges stand in for exchange ports: they need no hardware, can carry
    // addresses while down, and get indexes in the order they are made.
    if (std::system("ip link add probe0 type bridge && ip link del probe0") != 0) {
      whyNot = "the ip tool cannot make bridge interfaces here";
      return;
    }
    body();
  });
  worker.join();
  return whyNot;
}

void run(const std::string& command) { EXPECT_EQ(std::system(command.c_str()), 0) << command; }

// A host address (`hostBits` set in the last byte) inside the first row of
// the embedded table whose exchange LAN id passes `usable` and which wins the
// lookup for that host.
std::optional<IPAddress> tableAddress(bool ipv4, uint8_t hostBits,
                                      const std::function<bool(const std::string&)>& usable) {
  const auto& table = ixpCSVranges();
  for (size_t i = 1; i < table.size(); ++i) {
    const auto prefix = IPPrefix::parse(table[i][7]);
    if (!prefix || prefix->address.isIPv4 != ipv4 || !usable(table[i][8])) continue;
    if (prefix->length > (ipv4 ? 28 : 120)) continue;
    IPAddress host = prefix->address;
    host.bytes[ipv4 ? 3 : 15] |= hostBits;
    if (std::to_string(isIXPRange(host)) == table[i][8]) return host;
  }
  return std::nullopt;
}

const auto ordinaryId = [](const std::string& ixlan) { return ixlan != "1" && ixlan != "0"; };

TEST(AutoDetect, FindsExchangeInterfacesInListingOrder) {
  const auto exchangeV4 = tableAddress(true, 5, ordinaryId);
  const auto exchangeV4Down = tableAddress(true, 6, ordinaryId);
  const auto exchangeV4Wide = tableAddress(true, 7, ordinaryId);
  const auto exchangeV6 = tableAddress(false, 9, ordinaryId);
  ASSERT_TRUE(exchangeV4 && exchangeV4Down && exchangeV4Wide && exchangeV6) << "embedded table lacks usable rows";
  // An exchange LAN whose id is 1 reads as no exchange; without such a row a
  // documentation address stands in for it.
  const auto idOne = tableAddress(true, 5, [](const std::string& ixlan) { return ixlan == "1"; });
  const std::string idOneText = idOne ? idOne->text() : "192.0.2.99";

  std::string detected;
  Result<std::vector<std::string>> names = fail("never listed");
  Result<std::optional<std::vector<IPPrefix>>> plainAddresses = fail("never listed");
  Result<std::optional<std::vector<IPPrefix>>> missing = fail("never listed");
  const std::string whyNot = runInFreshNetworkNamespace([&] {
    // lo (index 1, down in a new namespace) holds an exchange address.
    run("ip addr add " + exchangeV4->text() + "/24 dev lo");
    run("ip link add ixa type bridge && ip link set ixa up");
    run("ip addr add 192.0.2.1/24 dev ixa");
    run("ip addr add " + exchangeV6->text() + "/64 dev ixa nodad");
    run("ip link add plain type bridge");
    run("ip addr add 192.0.2.2/24 dev plain");
    run("ip addr add 192.0.2.3/24 dev plain label plain:1");
    run("ip addr add 2001:db8::2/64 dev plain nodad");
    run("ip link add ixdown type bridge");  // never brought up
    run("ip addr add " + exchangeV4Down->text() + "/24 dev ixdown");
    run("ip link add ixone type bridge");
    run("ip addr add " + idOneText + "/24 dev ixone");
    run("ip link add wide type bridge");  // its own length differs from the table's
    run("ip addr add " + exchangeV4Wide->text() + "/8 dev wide");

    names = listHostInterfaces();
    plainAddresses = interfaceAddresses("plain");
    missing = interfaceAddresses("nosuch0");
    detected = autoDetectIXPInterfaces();
  });
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;

  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_EQ(*names, (std::vector<std::string>{"lo", "ixa", "plain", "ixdown", "ixone", "wide"}));
  ASSERT_TRUE(plainAddresses.has_value()) << plainAddresses.error().message;
  ASSERT_TRUE(plainAddresses->has_value());
  std::vector<std::string> plainTexts;
  for (const IPPrefix& address : **plainAddresses) plainTexts.push_back(address.text());
  // The labelled alias stays with its interface; IPv4 before IPv6 as the
  // kernel lists them.
  EXPECT_EQ(plainTexts, (std::vector<std::string>{"192.0.2.2/24", "192.0.2.3/24", "2001:db8::2/64"}));
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->has_value()) << "no such interface is not a failure";
  EXPECT_EQ(detected, "lo,ixa,ixdown,wide");
}

TEST(AutoDetect, NoExchangeAddressGivesEmptyText) {
  std::string detected = "unset";
  const std::string whyNot = runInFreshNetworkNamespace([&] {
    run("ip link set lo up");  // 127.0.0.1/8 and ::1/128
    run("ip link add plain type bridge && ip link set plain up");
    run("ip addr add 192.0.2.2/24 dev plain");
    detected = autoDetectIXPInterfaces();
  });
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  EXPECT_EQ(detected, "");
}

TEST(AutoDetect, ListingFailureIsLogged) {
  // With no descriptor left to open, the kernel cannot be asked at all.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  testing::LogCapture log;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const std::string detected = autoDetectIXPInterfaces();
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(detected, "");
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"cannot auto detect interfaces! netlink socket: Too many open files"});
}

}  // namespace
}  // namespace ixsentry
