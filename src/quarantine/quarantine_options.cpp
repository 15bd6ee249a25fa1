/*
 * Turns the argument list into a QuarantineOptions, a request for help, or an error message.
 * LongOptions splits the arguments into names and values by the two tables below, and the loop
 * checks each value by itself as it stores it. Rules that join several options wait until the loop
 * has ended, because the options may come in any order. The usage text is kept by hand beside the
 * parser, so a change to one needs the same change in the other.
 */
#include "quarantine/quarantine_options.h"

#include <string_view>

#include "common/duration_text.h"
#include "common/long_options.h"

namespace ixsentry::quarantine {
namespace {

// Options that take no value, and those that take one.
constexpr std::string_view flagOptions[] = {"probe"};
// A new option needs an entry here and a branch in the loop below. The chain of branches has no
// final else, so a name listed here without a branch would be accepted and ignored.
constexpr std::string_view valueOptions[] = {"interface", "duration", "read",   "mac",         "ipv4",    "ipv6",
                                             "ixf",       "asn",      "tagged", "lan-prefix",  "profile", "json",
                                             "html",      "evidence", "post",   "probe-source"};

}  // namespace

// Options with a single value keep the last one given, so `--asn 64500 --asn 64501` leaves 64501.
// MACs, addresses, probe sources and LAN prefixes add up instead.
CommandLine<QuarantineOptions> parseQuarantineOptions(std::span<const char* const> arguments) {
  QuarantineOptions options;
  bool help = false;
  bool haveDuration = false;
  LongOptions reader(arguments, flagOptions, valueOptions);
  for (;;) {
    Result<std::optional<LongOption>> next = reader.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const std::string_view name = (*next)->name;
    const std::string& v = (*next)->value;
    // The name is in neither table, so it comes from LongOptions itself. Reading goes on after it,
    // so a bad value later on the line still ends in an error.
    if (name == "help") {
      help = true;
      continue;
    }
    if (name == "probe") {
      options.probe = true;
      continue;
    }
    if (name == "interface") {
      options.interface = v;
    } else if (name == "duration") {
      const std::optional<std::chrono::seconds> duration = parseDuration(v, DurationForm::SecondsOrClock);
      if (!duration) return fail("--duration takes a time such as 15m, 90s or 1h: " + v);
      options.duration = *duration;
      // The duration starts at its default, so its value can't show whether the option was given:
      // `--duration 15m` looks the same as none.
      haveDuration = true;
    } else if (name == "read") {
      options.readFile = v;
    } else if (name == "mac") {
      const std::optional<MACAddress> mac = parseMACText(v);
      if (!mac) return fail("--mac takes a MAC address such as 02:00:5e:10:00:01: " + v);
      options.macs.push_back(*mac);
    } else if (name == "ipv4" || name == "ipv6" || name == "probe-source") {
      const std::optional<IPAddress> address = IPAddress::parse(v);
      // A probe source may be of either family; only the other two names fix one.
      if (!address || (name == "ipv4" && !address->isIPv4) || (name == "ipv6" && address->isIPv4)) {
        return fail("--" + std::string(name) + " takes an address: " + v);
      }
      (name == "probe-source" ? options.probeSources : options.addresses).push_back(*address);
    } else if (name == "ixf") {
      options.ixfFile = v;
    } else if (name == "asn") {
      const std::optional<int64_t> asn = parseInteger(v);
      // Zero is refused because an asn of 0 means "not given" further down. The upper limit is the
      // largest 32-bit number, compared in 64 bits so that 4294967296 is refused and doesn't wrap
      // to 0.
      if (!asn || *asn <= 0 || *asn > 4294967295) return fail("--asn takes an AS number: " + v);
      options.asn = *asn;
    } else if (name == "tagged") {
      const std::optional<int64_t> vlan = parseInteger(v);
      // 802.1Q reserves 0 and 4095 of its 12-bit ids. The range check also makes the cast to 16
      // bits lossless.
      if (!vlan || *vlan < 1 || *vlan > 4094) return fail("--tagged takes a VLAN id from 1 to 4094: " + v);
      options.taggedVLAN = static_cast<uint16_t>(*vlan);
    } else if (name == "lan-prefix") {
      const std::optional<IPPrefix> prefix = IPPrefix::parse(v);
      if (!prefix) return fail("--lan-prefix takes a prefix such as 192.0.2.0/24: " + v);
      options.lanPrefixes.push_back(*prefix);
    } else if (name == "profile") {
      options.profile = v;
    } else if (name == "json") {
      options.jsonFile = v;
    } else if (name == "html") {
      options.htmlFile = v;
    } else if (name == "evidence") {
      options.evidenceFile = v;
    } else if (name == "post") {
      if (!v.starts_with("http://") && !v.starts_with("https://")) return fail("--post takes an http or https URL");
      options.postURL = v;
    }
  }
  // Comes before the joint checks, or `--help` alone would be answered with a complaint about a
  // missing input.
  if (help) return HelpRequested{};
  // The two sides are equal when both options are missing and also when both are given, so one
  // test refuses both cases.
  if (options.interface.empty() == options.readFile.empty()) return fail("give either --interface or --read");
  if (!options.readFile.empty() && haveDuration) return fail("--duration is for --interface only");
  if (options.ixfFile.empty() != (options.asn == 0)) return fail("--ixf and --asn go together");
  if (options.ixfFile.empty() && options.macs.empty()) {
    return fail("name the member's MACs with --mac, or its export entry with --ixf and --asn");
  }
  // An input file and an interface exclude each other by now, so this also refuses a probe
  // together with --read.
  if (options.probe && options.interface.empty()) return fail("--probe needs a live --interface");
  if (options.probe && options.probeSources.empty()) return fail("--probe needs --probe-source ADDRESS");
  if (!options.probe && !options.probeSources.empty()) return fail("--probe-source is for --probe");
  return options;
}

const char* quarantineUsage() {
  return "usage: ixsentry-quarantine (--interface NAME [--duration 15m] | --read FILE)\n"
         "         (--mac MAC [--ipv4 ADDRESS] [--ipv6 ADDRESS] | --ixf FILE --asn N) [--tagged VLAN]\n"
         "         [--profile NAME|FILE] [--probe --probe-source ADDRESS]\n"
         "         [--json FILE|-] [--html FILE] [--evidence FILE] [--post URL]\n"
         "\n"
         "Checks that a new member port sends only what the peering LAN allows.\n"
         "\n"
         "  --interface NAME     capture live (promiscuous, no filter) for --duration\n"
         "  --duration TIME      how long to capture: 15m (default), 90s, 1h, 1h30m\n"
         "  --read FILE          check a capture file, pcap or pcapng, plain or gzip\n"
         "                       (- for standard input)\n"
         "  --mac MAC            a MAC address of the member (repeat for more)\n"
         "  --ipv4, --ipv6 ADDR  the member's addresses on the LAN (repeat for more)\n"
         "  --ixf FILE --asn N   take MACs and addresses from an IX-F member export\n"
         "  --tagged VLAN        the port carries this 802.1Q tag (default: untagged)\n"
         "  --lan-prefix CIDR    a LAN prefix besides those of the exchange table\n"
         "  --profile NAME|FILE  the exchange's rules: strict (default), strict-mld,\n"
         "                       or a profile file\n"
         "  --probe              ask by ARP and neighbour solicitation for addresses\n"
         "                       the member must not answer for (needs root)\n"
         "  --probe-source ADDR  the address the probes come from (repeat for IPv6)\n"
         "  --json FILE          write the JSON report (- for standard output)\n"
         "  --html FILE          write the report as a self-contained HTML page\n"
         "  --evidence FILE      write the example frames as a pcap file\n"
         "  --post URL           send the JSON report to an ixsentry-receiver\n"
         "  -h, --help           show this text\n"
         "\n"
         "Exit status: 0 pass, 1 warn, 3 fail, 2 bad usage or unreadable input.\n";
}

}  // namespace ixsentry::quarantine
