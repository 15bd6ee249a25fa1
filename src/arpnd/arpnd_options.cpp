/*
 * Turns the arguments into an ArpndOptions, a help request or an error that says what was wrong.
 * parseArpndOptions pulls one option at a time from LongOptions and stores its checked value over
 * the default. It judges combinations only after the last option, so those rules hold in whatever
 * order the options were typed. Files and URLs are only noted as text here, not opened. A new
 * option needs its name in one of the two tables, a branch in the loop and a line in the usage
 * text.
 */
#include "arpnd/arpnd_options.h"

#include <optional>
#include <string_view>

#include "common/duration_text.h"
#include "common/long_options.h"

namespace ixsentry::arpnd {
namespace {

// Options that take no value, and those that take one.
constexpr std::string_view flagOptions[] = {"no-probe"};
constexpr std::string_view valueOptions[] = {
    "interfaces",           "endpoint",       "read",       "lan-prefix",   "ixf", "own", "arp-storm", "nd-storm",
    "dead-query-threshold", "probe-interval", "probe-rate", "probe-targets"};

// Parses as signed, so "0" and "-5" are both refused by the test below 1 and the cast cannot wrap.
// The largest value it can give is that of int64_t.
std::optional<uint64_t> positive(std::string_view text) {
  const std::optional<int64_t> value = parseInteger(text);
  if (!value || *value < 1) return std::nullopt;
  return static_cast<uint64_t>(*value);
}

}  // namespace

CommandLine<ArpndOptions> parseArpndOptions(std::span<const char* const> arguments) {
  ArpndOptions options;
  bool help = false;
  // Remembers that a probe option was given, which the values alone cannot show: "--probe-rate 20"
  // leaves the options equal to the defaults.
  bool probeSettings = false;
  LongOptions reader(arguments, flagOptions, valueOptions);
  for (;;) {
    Result<std::optional<LongOption>> next = reader.next();
    if (!next) return std::unexpected(next.error());
    // A good result without an option in it marks the end of the arguments; errors have already
    // returned above.
    if (!*next) break;
    const std::string_view name = (*next)->name;
    const std::string& v = (*next)->value;
    if (name == "help") {
      // Only noted here, so the remaining options are still checked: "--help --arp-storm 0" is an
      // error, not a help request.
      help = true;
      continue;
    }
    if (name == "no-probe") {
      options.probe = false;
      continue;
    }
    if (name == "interfaces") {
      options.interfaces = v;
    } else if (name == "endpoint") {
      // Only the scheme is checked, and in lower case; the rest of the URL is kept as typed.
      if (!v.starts_with("http://") && !v.starts_with("https://")) {
        return fail("--endpoint takes an http or https URL");
      }
      options.endpoint = v;
    } else if (name == "read") {
      options.readFile = v;
    } else if (name == "lan-prefix") {
      const std::optional<IPPrefix> prefix = IPPrefix::parse(v);
      if (!prefix) return fail("--lan-prefix takes a prefix such as 192.0.2.0/24: " + v);
      // Adds to the list, where the other options overwrite their field, so a LAN can have both an
      // IPv4 and an IPv6 prefix.
      options.lanPrefixes.push_back(*prefix);
    } else if (name == "ixf") {
      options.ixf = v;
    } else if (name == "own") {
      options.ownFile = v;
    } else if (name == "arp-storm" || name == "nd-storm" || name == "dead-query-threshold" || name == "probe-rate") {
      // The four counts share one check and one error text; the name then picks the field. Of
      // these only probe-rate counts as a probe setting.
      const std::optional<uint64_t> count = positive(v);
      if (!count) return fail("--" + std::string(name) + " takes a whole number from 1: " + v);
      if (name == "arp-storm") options.arpStorm = *count;
      if (name == "nd-storm") options.ndStorm = *count;
      if (name == "dead-query-threshold") options.deadQueryThreshold = *count;
      if (name == "probe-rate") {
        options.probeRate = *count;
        probeSettings = true;
      }
    } else if (name == "probe-interval") {
      const std::optional<std::chrono::seconds> interval = parseDuration(v, DurationForm::SecondsOrClock);
      if (!interval) return fail("--probe-interval takes a time such as 5m, 90s or 1h: " + v);
      options.probeInterval = *interval;
      probeSettings = true;
    } else if (name == "probe-targets") {
      options.probeTargetsFile = v;
      probeSettings = true;
    }
  }
  // Comes before the combination rules, so "--help --read FILE" shows the help although --ixf is
  // absent.
  if (help) return HelpRequested{};
  // A non-empty readFile selects offline mode, which needs the member export; live capture may go
  // without it.
  if (!options.readFile.empty()) {
    if (!options.interfaces.empty()) return fail("give either --interfaces or --read");
    if (options.ixf.empty()) return fail("--read needs the member export: --ixf FILE");
    // A lone --no-probe passes with --read, because it does not set probeSettings.
    if (probeSettings) return fail("probing is for live capture, not --read");
  } else if (!options.lanPrefixes.empty()) {
    return fail("--lan-prefix is for --read");
  }
  // With --read, probe settings have already been refused, so this rule decides only for live
  // capture.
  if (!options.probe && probeSettings) return fail("--no-probe and the probe settings do not go together");
  return options;
}

// The defaults are written out in this text, while the values in force come from ArpndOptions and
// the neighbours constants; a change to one has to be made in the other too.
const char* arpndUsage() {
  return "usage: ixsentry-arpnd [--interfaces LIST] [--endpoint URL] [--ixf FILE|URL] [--own FILE]\n"
         "         [--arp-storm N] [--nd-storm N] [--dead-query-threshold N]\n"
         "         [--probe-interval TIME] [--probe-rate N] [--probe-targets FILE | --no-probe]\n"
         "       ixsentry-arpnd --read FILE --ixf FILE [--lan-prefix CIDR] [--own FILE] [thresholds]\n"
         "\n"
         "Watches ARP and IPv6 neighbour discovery on the exchange LANs.\n"
         "\n"
         "  --interfaces LIST         comma-separated interfaces (default: those holding an\n"
         "                            address inside a known exchange prefix)\n"
         "  --endpoint URL            where each interface's minute goes\n"
         "                            (default http://127.0.0.1:9990/neighbours)\n"
         "  --ixf FILE|URL            the IX-F member export (the addresses to probe)\n"
         "  --own FILE                the exchange's own addresses and MACs, one a line\n"
         "  --arp-storm N             ARP frames a minute from one MAC that make a storm\n"
         "                            (default 4000)\n"
         "  --nd-storm N              the same for neighbour discovery (default 4000)\n"
         "  --dead-query-threshold N  queries an hour of an unassigned address (default 60)\n"
         "  --probe-interval TIME     time between probe rounds (default 5m)\n"
         "  --probe-rate N            probe frames a second (default 20)\n"
         "  --probe-targets FILE      unassigned addresses to ask for, one a line\n"
         "  --no-probe                send no probes\n"
         "  --read FILE               judge a capture file (pcap or pcapng, plain or gzip)\n"
         "                            and print the findings as JSON lines\n"
         "  --lan-prefix CIDR         with --read: a prefix of the LAN (default: the\n"
         "                            exchange prefixes the capture's addresses lie in)\n"
         "  -h, --help                show this text\n"
         "\n"
         "Exit status: 0 nothing found, 3 findings (--read), 2 bad usage, 1 failure.\n";
}

}  // namespace ixsentry::arpnd
