// What an evidence token costs the receiver: checking one (valid or not;
// the two must cost alike), and a refused request from a peer outside the
// allow-list end to end, a new connection each as the refusal closes it.
#include <benchmark/benchmark.h>

#include "receiver/receiver_test_support.h"
#include "receiver/web/evidence_links.h"

namespace ixsentry::receiver {
namespace {

constexpr int64_t now = 1765800000;

void checkToken(benchmark::State& state) {
  const EvidenceLinks links(EvidenceKey{1, 2, 3}, "https://sentry.example", 14);
  std::string token = links.token(42, now + 86400);
  if (state.range(0) == 0) token.back() = token.back() == '0' ? '1' : '0';
  for (auto _ : state) benchmark::DoNotOptimize(links.opens(token, 42, now));
  state.SetLabel(state.range(0) ? "valid" : "altered");
}
BENCHMARK(checkToken)->Arg(1)->Arg(0);

void refusedOutsideRequest(benchmark::State& state) {
  const EvidenceLinks links(EvidenceKey{1, 2, 3}, "https://sentry.example", 14);
  ServerSettings settings;
  settings.allowFrom = {*IPPrefix::parse("192.0.2.0/24")};  // loopback is outside
  settings.evidence = &links;
  testing::RunningReceiver receiver(settings);
  std::string token = links.token(42, now + 86400);
  token.back() = token.back() == '0' ? '1' : '0';
  const std::string path = "/incident?id=42&token=" + token;
  for (auto _ : state) {
    auto answer = receiver.client->Get(path);
    if (!answer || answer->status != 403) state.SkipWithError("not refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(refusedOutsideRequest)->UseRealTime();

}  // namespace
}  // namespace ixsentry::receiver
