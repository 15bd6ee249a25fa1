// The cost of taking in one address-resolution minute of 10,000
// observations (claims, queries, frame counts and probes together) on an
// exchange LAN of 500 member addresses: the store's whole transaction
// (counts added to the hour, the hour read back and judged, incidents and
// example frames written), on SQLite and on PostgreSQL
// (IXSENTRY_BENCH_POSTGRESQL_URL); and the judgement alone over such an
// hour. "clean" has no finding; "foreign" makes 1,000 of the observations
// claims of members' addresses by MACs the export does not list, each with
// three example frames: a thousand findings and 3,000 frames a minute.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "decoder/mac_text.h"
#include "exchanges/exchange_table.h"
#include "receiver/store/store.h"
#include "receiver_bench_support.h"

namespace ixsentry::receiver::bench {
namespace {

constexpr size_t observations = 10000;
constexpr int members = 250;  // each with one IPv4 and one IPv6 address

MACAddress memberMAC(int member) {
  return {0x02, 0, 0, 0, static_cast<uint8_t>(member >> 8), static_cast<uint8_t>(member)};
}
MACAddress strangerMAC(int n) { return {0x02, 0xee, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }
IPAddress v4(int host) { return *IPAddress::parse("206.223.115." + std::to_string(host)); }
IPAddress v6(int host) { return *IPAddress::parse("2001:504:0:b::" + std::to_string(host)); }

std::string exportText() {
  std::string text = R"({"member_list": [)";
  for (int member = 1; member <= members; ++member) {
    const std::string mac = macText(memberMAC(member));
    if (member > 1) text += ',';
    text += R"({"asnum": )" + std::to_string(64500 + member) + R"(, "name": "Member )" + std::to_string(member) +
            R"(", "connection_list": [{"vlan_list": [{"ipv4": {"address": ")" + v4(member).text() +
            R"(", "mac_addresses": [")" + mac + R"("]}, "ipv6": {"address": ")" + v6(member).text() +
            R"(", "mac_addresses": [")" + mac + R"("]}}]}]})";
  }
  return text + "]}";
}

std::shared_ptr<const neighbours::AddressPlan> lanPlan() {
  const std::vector<IPPrefix> prefixes = exchangeLANPrefixes(isIXPRange(v4(1)));
  return std::make_shared<const neighbours::AddressPlan>(
      neighbours::buildAddressPlan(*ixf::readMemberExport(exportText()), prefixes));
}

// A minute of `observations`: every member claiming its own addresses in
// each way, its frames and a probe of its IPv4 address answered; the rest
// queries of members' addresses, or with `foreign`, 1,000 of them foreign
// claims with three examples each.
NeighbourDocument busyMinute(int64_t minute, bool foreign) {
  NeighbourDocument document;
  document.exchange = isIXPRange(v4(1));
  document.interfaceName = "eth1";
  document.minute = minute;
  const CaptureTime first{minute + 1, 0, 0};
  const CaptureTime last{minute + 59, 0, 0};
  for (int member = 1; member <= members; ++member) {
    for (ClaimKind kind : {ClaimKind::ArpRequestSender, ClaimKind::ArpReply, ClaimKind::GratuitousArp}) {
      document.claims.push_back({v4(member), memberMAC(member), kind, 7, first, last, {}});
    }
    for (ClaimKind kind : {ClaimKind::NeighbourAdvertisement, ClaimKind::NeighbourSolicitationSource}) {
      document.claims.push_back({v6(member), memberMAC(member), kind, 7, first, last, {}});
    }
    document.frames.push_back({memberMAC(member), 3, 40, 20, 20});
    document.probes.push_back({v4(member), first, {memberMAC(member)}});
  }
  const size_t foreignClaims = foreign ? 1000 : 0;
  for (size_t n = 0; n < foreignClaims; ++n) {
    const int member = static_cast<int>(n % members) + 1;
    NeighbourClaim claim{v4(member), strangerMAC(static_cast<int>(n)), ClaimKind::GratuitousArp, 2, first, last, {}};
    for (int i = 0; i < 3; ++i) claim.examples.push_back({first, std::string(60, static_cast<char>(i))});
    document.claims.push_back(std::move(claim));
  }
  const size_t made = document.claims.size() + document.frames.size() + document.probes.size();
  for (size_t n = 0; made + n < observations; ++n) {
    const int querier = static_cast<int>(n % members) + 1;
    const int target = static_cast<int>((n / members + querier) % members) + 1;
    document.queries.push_back({n % 2 == 0 ? v4(target) : v6(target), memberMAC(querier), 3, first, last});
  }
  return document;
}

void storeMinute(benchmark::State& state, const std::string& backend, bool foreign) {
  std::string skip;
  std::unique_ptr<testing::TestDatabase> database = openBenchDatabase(backend, skip);
  if (!database) return state.SkipWithError(skip.c_str());
  std::unique_ptr<Store> store = openMigratedStore(*database);
  NeighbourMinute minute;
  minute.sender = "192.0.2.7";
  minute.plan = lanPlan();
  int64_t start = 1767225600;
  int64_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    minute.document = busyMinute(start, foreign);
    minute.receivedAt = start + 65;
    minute.bodyDigest = "bench-" + std::to_string(++serial);
    start += 60;
    state.ResumeTiming();
    Result<NeighbourStoreOutcome> stored = store->storeNeighbourMinute(minute);
    if (!stored) return state.SkipWithError(stored.error().message.c_str());
    state.counters["findings"] = static_cast<double>(stored->findings);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * observations));
}
BENCHMARK_CAPTURE(storeMinute, sqlite_clean, std::string("sqlite"), false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(storeMinute, sqlite_foreign, std::string("sqlite"), true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(storeMinute, postgresql_clean, std::string("postgresql"), false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(storeMinute, postgresql_foreign, std::string("postgresql"), true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void judgeHour(benchmark::State& state, bool foreign) {
  const std::shared_ptr<const neighbours::AddressPlan> plan = lanPlan();
  const NeighbourDocument minutes[] = {busyMinute(1767225600, foreign)};
  const neighbours::JudgementSettings settings;
  for (auto _ : state) {
    std::vector<neighbours::Finding> findings = neighbours::judgeNeighbours(*plan, minutes, settings);
    benchmark::DoNotOptimize(findings);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * observations));
}
BENCHMARK_CAPTURE(judgeHour, clean, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judgeHour, foreign, true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ixsentry::receiver::bench
