// What the notification tests share: a store over a test database with
// incidents made from frames at times the test gives.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "receiver/receiver_test_support.h"
#include "receiver/store/store.h"

namespace ixsentry::receiver::testing {

inline ReceivedFrame memberFrame(const std::string& mac, const std::string& label, int64_t captured,
                                 std::optional<int64_t> asn, const std::string& memberName = "Example Networks") {
  ReceivedFrame f;
  f.exchangeId = 3814;
  f.sourceMAC = mac;
  f.label = label;
  f.frame = frameFrom(mac);
  f.captured = CaptureTime{captured, 0, 0};
  f.memberAsn = asn;
  if (asn) f.memberName = memberName;
  return f;
}

class NotifyFixture : public MigratedStoreTest {
 protected:
  void TearDown() override { store.reset(); }

  // One batch received at `receivedAt` (by default a minute after its last
  // frame).
  Result<StoreOutcome> put(std::vector<ReceivedFrame> frames, int64_t receivedAt = 0) {
    for (const ReceivedFrame& f : frames) receivedAt = std::max(receivedAt, f.captured.unixSeconds + minute);
    ReceivedBatch batch;
    batch.kind = BatchKind::KnownBad;
    batch.sender = "192.0.2.7";
    batch.receivedAt = receivedAt;
    batch.frames = std::move(frames);
    return store->storeBatch(batch);
  }
  std::vector<OutboxEntry> outbox(int64_t incident) {
    Result<std::vector<OutboxEntry>> rows = store->incidentNotifications(incident);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<OutboxEntry>{};
  }
  int64_t incidentOf(const std::string& label) {
    IncidentFilter filter;
    filter.label = label;
    Result<std::vector<Incident>> found = store->incidents(filter);
    EXPECT_TRUE(found && found->size() == 1);
    return found && !found->empty() ? found->front().id : 0;
  }
};

}  // namespace ixsentry::receiver::testing
