// ixsentry-arpnd's command line: the values it takes, and the mixes of live
// and offline options it refuses with a message.
#include "arpnd/arpnd_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ixsentry::arpnd {
namespace {

// Hands argument lists, without a program name in front, to parseArpndOptions and checks what
// comes back: an error with a message, or a variant that holds ArpndOptions or HelpRequested. Both
// tests go through this helper. Accepted lists are checked field by field, and an empty list shows
// the defaults. Refused lists are compared with the whole message text, so rewording a message
// means changing its row here too.
CommandLine<ArpndOptions> parse(std::vector<const char*> arguments) { return parseArpndOptions(arguments); }

TEST(ArpndOptionsTest, TakesItsValues) {
  // Mixes the two notations on purpose: a value as the next argument (--arp-storm 50) and a value
  // joined by an equals sign (--nd-storm=60).
  const auto parsed = parse({"--interfaces", "eth1,eth2", "--endpoint=https://collector.example/neighbours", "--ixf",
                             "https://ixp.example/export.json", "--own", "own.txt", "--arp-storm", "50",
                             "--nd-storm=60", "--dead-query-threshold", "5", "--probe-interval", "90s", "--probe-rate",
                             "3", "--probe-targets", "targets.txt"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  const ArpndOptions& o = std::get<ArpndOptions>(*parsed);
  EXPECT_EQ(o.interfaces, "eth1,eth2");
  EXPECT_EQ(o.endpoint, "https://collector.example/neighbours");
  EXPECT_EQ(o.ixf, "https://ixp.example/export.json");
  EXPECT_EQ(o.ownFile, "own.txt");
  EXPECT_EQ(std::tuple(o.arpStorm, o.ndStorm, o.deadQueryThreshold, o.probeRate), std::tuple(50u, 60u, 5u, 3u));
  EXPECT_EQ(o.probeInterval, std::chrono::seconds(90));
  EXPECT_EQ(o.probeTargetsFile, "targets.txt");
  EXPECT_TRUE(o.probe);

  const auto defaults = parse({});
  ASSERT_TRUE(defaults);
  const ArpndOptions& d = std::get<ArpndOptions>(*defaults);
  EXPECT_EQ(d.endpoint, "http://127.0.0.1:9990/neighbours");
  EXPECT_EQ(std::tuple(d.arpStorm, d.deadQueryThreshold, d.probeRate), std::tuple(4000u, 60u, 20u));
  EXPECT_EQ(d.probeInterval, std::chrono::minutes(5));
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(*parse({"-h"})));
}

TEST(ArpndOptionsTest, RefusesWithAMessage) {
  struct Case {
    std::vector<const char*> arguments;
    std::string message;
  };
  // Rows that combine --read with another conflict also pass --ixf; otherwise the missing member
  // export could be the fault reported instead of the one the row is for.
  const Case cases[] = {
      {{"--read", "x.pcap"}, "--read needs the member export: --ixf FILE"},
      {{"--read", "x.pcap", "--ixf", "e.json", "--interfaces", "eth1"}, "give either --interfaces or --read"},
      {{"--read", "x.pcap", "--ixf", "e.json", "--probe-rate", "5"}, "probing is for live capture, not --read"},
      {{"--lan-prefix", "192.0.2.0/24"}, "--lan-prefix is for --read"},
      {{"--no-probe", "--probe-interval", "1m"}, "--no-probe and the probe settings do not go together"},
      {{"--arp-storm", "0"}, "--arp-storm takes a whole number from 1: 0"},
      {{"--probe-interval", "soon"}, "--probe-interval takes a time such as 5m, 90s or 1h: soon"},
      {{"--endpoint", "ftp://x"}, "--endpoint takes an http or https URL"},
      {{"--no-probe=1"}, "--no-probe takes no value"},
      {{"--verbose"}, "unknown option --verbose"},
      {{"--own"}, "--own needs a value"},
      {{"eth1"}, "unexpected argument eth1"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.arguments);
    // Has to come before error() is read, which exists only on a failed parse. It ends the whole
    // test, so rows after an accepted list are not run.
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

}  // namespace
}  // namespace ixsentry::arpnd
