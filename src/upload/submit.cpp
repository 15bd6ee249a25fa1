#include "upload/submit.h"

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

#include "badpackettypes/json_form.h"
#include "common/log.h"
#include "upload/curl_poster.h"

namespace ixsentry {

namespace {

constexpr int maxAttempts = 10;

// What one kind of upload logs for each outcome of an attempt.
struct UploadMessages {
  std::function<void(const std::string& transportError)> transportFailed;
  std::function<void(int statusCode)> rejected;
  std::function<void()> succeeded;
};

// Posts `body` until one attempt gets status 200, at most ten times, pausing
// 1, 2, ... 9 seconds before the later attempts so that an endpoint that is
// down for a short while still gets the batch. Only 200 counts: another 2xx
// may mean the service did not take the batch as sent. After the tenth
// failure the batch is given up without a further message.
void postWithRetries(HttpPoster& poster, const Clock& clock, const std::string& endpoint, std::string_view contentType,
                     std::span<const uint8_t> body, const UploadMessages& messages) {
  for (int tries = 0; tries < maxAttempts; ++tries) {
    if (tries > 0) clock.sleepFor(std::chrono::seconds(tries));
    Result<int> status = poster.post(endpoint, contentType, body);
    if (!status) {
      messages.transportFailed(status.error().message);
    } else if (*status == 200) {
      messages.succeeded();
      return;
    } else {
      messages.rejected(*status);
    }
  }
}

}  // namespace

void submitBadPacketsWith(HttpPoster& poster, const Clock& clock, const std::vector<BadPacket>& packets,
                          const std::string& endpoint) {
  const size_t records = packets.size();
  std::string json;
  if (Result<void> written = marshalBadPackets(&packets, json); !written) {
    // Only a record with an impossible timestamp gets here; posting it again
    // would fail the same way, so the batch is dropped with one line.
    logf("Could not upload %d records: %v", records, written.error().message);
    return;
  }
  std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(json.data()), json.size());
  postWithRetries(poster, clock, endpoint, "application/json", body,
                  UploadMessages{
                      [&](const std::string& reason) { logf("Could not upload %d records: %v", records, reason); },
                      [&](int status) { logf("Could not upload %d records: HTTP %v", records, status); },
                      [&] { logf("Uploaded %d known bad packets", records); },
                  });
}

void submitUnknownPacketspcapWith(HttpPoster& poster, const Clock& clock, const std::vector<uint8_t>& buf,
                                  const std::string& endpoint) {
  postWithRetries(poster, clock, endpoint, "application/pcap", buf,
                  UploadMessages{
                      [](const std::string& reason) { logf("Could not upload unknown packets: %v", reason); },
                      [](int status) { logf("Could not upload unknown packets: HTTP %v", status); },
                      [&] { logf("Uploaded %v of unknown packets", ByteCountIEC(static_cast<int64_t>(buf.size()))); },
                  });
}

void submitBadPackets(std::vector<BadPacket> packets, std::string endpoint) {
  CurlPoster poster;
  submitBadPacketsWith(poster, systemClock(), packets, endpoint);
}

void submitUnknownPacketspcap(std::vector<uint8_t> buf, std::string endpoint) {
  CurlPoster poster;
  submitUnknownPacketspcapWith(poster, systemClock(), buf, endpoint);
}

}  // namespace ixsentry
