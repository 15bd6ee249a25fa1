#include "upload/submit.h"

#include <chrono>
#include <functional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "upload/curl_poster.h"
#include "wire/headers.h"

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
bool postWithRetries(HttpPoster& poster, const Clock& clock, const std::string& endpoint, std::string_view contentType,
                     std::span<const uint8_t> body, std::span<const std::string> headers,
                     const UploadMessages& messages) {
  for (int tries = 0; tries < maxAttempts; ++tries) {
    if (tries > 0) clock.sleepFor(std::chrono::seconds(tries));
    Result<int> status = poster.post(endpoint, contentType, body, headers);
    if (!status) {
      messages.transportFailed(status.error().message);
    } else if (*status == 200) {
      messages.succeeded();
      return true;
    } else {
      messages.rejected(*status);
    }
  }
  return false;
}

}  // namespace

void submitHeldReportWith(HttpPoster& poster, const Clock& clock, const HeldReport& report, const std::string& endpoint,
                          size_t maxBodyBytes) {
  std::vector<std::string> headers;
  if (report.withheld > 0) headers.push_back(std::string(withheldHeader) + ": " + std::to_string(report.withheld));
  auto post = [&](std::string_view json, size_t records) {
    std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    postWithRetries(poster, clock, endpoint, "application/json", body, headers,
                    UploadMessages{
                        [&](const std::string& reason) { logf("Could not upload %d records: %v", records, reason); },
                        [&](int status) { logf("Could not upload %d records: HTTP %v", records, status); },
                        [&] { logf("Uploaded %d known bad packets", records); },
                    });
    // The count goes with the first body only, so that it is counted once.
    headers.clear();
    return true;
  };
  if (report.records.empty()) {
    if (report.withheld > 0) post("[]", 0);
    return;
  }
  if (Result<void> written = report.records.writeJSONBodies(maxBodyBytes, post); !written) {
    // Only a record with an impossible timestamp gets here; posting it again
    // would fail the same way, so the rest of the minute is dropped with one
    // line.
    logf("Could not upload %d records: %v", report.records.size(), written.error().message);
  }
}

void submitUnknownPacketspcapWith(HttpPoster& poster, const Clock& clock, const std::vector<uint8_t>& buf,
                                  const std::string& endpoint) {
  postWithRetries(poster, clock, endpoint, "application/pcap", buf, {},
                  UploadMessages{
                      [](const std::string& reason) { logf("Could not upload unknown packets: %v", reason); },
                      [](int status) { logf("Could not upload unknown packets: HTTP %v", status); },
                      [&] { logf("Uploaded %v of unknown packets", ByteCountIEC(static_cast<int64_t>(buf.size()))); },
                  });
}

bool postJSONWithRetries(HttpPoster& poster, const Clock& clock, const std::string& endpoint, std::string_view body,
                         const std::string& what) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  return postWithRetries(poster, clock, endpoint, "application/json", bytes, {},
                         UploadMessages{
                             [&](const std::string& reason) { logf("Could not upload %v: %v", what, reason); },
                             [&](int status) { logf("Could not upload %v: HTTP %v", what, status); },
                             [&] { logf("Uploaded %v", what); },
                         });
}

void startReportUploads(UploadLine<HeldReport>& line, const std::string& endpoint) {
  for (int i = 0; i < reportUploadThreads; ++i) {
    std::thread([&line, endpoint] {
      CurlPoster poster;
      while (std::optional<HeldReport> report = line.take()) {
        submitHeldReportWith(poster, systemClock(), *report, endpoint);
        line.finished(*report);
      }
    }).detach();
  }
}

void startPcapUploads(UploadLine<HeldPcap>& line, const std::string& endpoint) {
  for (int i = 0; i < pcapUploadThreads; ++i) {
    std::thread([&line, endpoint] {
      CurlPoster poster;
      while (std::optional<HeldPcap> pcap = line.take()) {
        submitUnknownPacketspcapWith(poster, systemClock(), pcap->file, endpoint);
        line.finished(*pcap);
      }
    }).detach();
  }
}

}  // namespace ixsentry
