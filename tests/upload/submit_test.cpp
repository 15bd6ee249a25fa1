// The upload loop: attempts, pauses and log lines, against a scripted poster
// and end to end against a real HTTP server on loopback.
#include "upload/submit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "recording_server.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "upload/curl_poster.h"
#include "wire/json_form.h"

namespace ixsentry {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ManualClock;
using testing::RecordingServer;
using testing::RefusingPort;

// Record i differs from its neighbours in the last frame byte, the last MAC byte and the capture
// second, so a swapped or dropped record changes the JSON. The index is cut to one byte in the
// frame and MAC, so those two repeat from record 256 on. All records share one address list.
std::vector<BadPacket> batchOf(size_t records) {
  auto addresses =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"192.0.2.10/24", "2001:db8::10/64"});
  std::vector<BadPacket> batch;
  for (size_t i = 0; i < records; ++i) {
    const uint8_t frame[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(i)};
    batch.push_back(BadPacket{{0x02, 0, 0, 0, 0, static_cast<uint8_t>(i)},
                              Label::OSPF,
                              SharedBytes::copyOf(frame),
                              CaptureTime{1'700'000'000 + static_cast<int64_t>(i), 5, 0},
                              addresses,
                              0});
  }
  return batch;
}

// Builds the input the upload loop takes by appending each record to the report's compact batch in
// order. A refused record fails the test at once but does not stop it, and error() is read only in
// that case, since gtest evaluates the streamed text only on failure.
HeldReport reportOf(const std::vector<BadPacket>& batch, int64_t withheld = 0) {
  HeldReport report;
  for (const BadPacket& record : batch) {
    Result<void> kept = report.records.append(record);
    EXPECT_TRUE(kept.has_value()) << kept.error().message;
  }
  report.withheld = withheld;
  return report;
}

// The expected body, marshalled straight from the records without passing through a HeldReport.
// Comparing it with a posted body therefore also checks that nothing changed in the compact form.
std::string jsonOf(const std::vector<BadPacket>& batch) {
  std::string json;
  Result<void> written = marshalBadPackets(&batch, json);
  EXPECT_TRUE(written.has_value()) << written.error().message;
  return json;
}

std::vector<std::string> repeated(const std::string& message, size_t times) {
  return std::vector<std::string>(times, message);
}

// Pauses of 1 s, 2 s and so on up to `count` seconds. Pauses fall between attempts, so ten failed
// attempts are matched by growingPauses(9), which adds up to 45 s.
std::vector<std::chrono::nanoseconds> growingPauses(int count) {
  std::vector<std::chrono::nanoseconds> pauses;
  for (int seconds = 1; seconds <= count; ++seconds) pauses.push_back(std::chrono::seconds(seconds));
  return pauses;
}

// Answers each post with the next scripted outcome (the last one repeats) and
// keeps what it was asked to send.
class ScriptedPoster final : public HttpPoster {
 public:
  // The script needs at least one outcome, because post() reads the front without checking for an
  // empty queue.
  explicit ScriptedPoster(std::vector<Result<int>> script) : script_(script.begin(), script.end()) {}

  Result<int> post(const std::string& url, std::string_view contentType, std::span<const uint8_t> body,
                   std::span<const std::string> extraHeaders) override {
    // The arguments are views into the caller's memory, so each is copied into an owning string or
    // vector that stays readable after the upload has returned.
    urls.push_back(url);
    headers.emplace_back(extraHeaders.begin(), extraHeaders.end());
    contentTypes.emplace_back(contentType);
    bodies.emplace_back(body.begin(), body.end());
    // The outcome is copied out before the pop, and the last one is never popped. With the script
    // 500, 200 the first post gets 500 and each later one 200, however many follow.
    Result<int> next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return next;
  }

  // These four vectors grow together by one entry per post, so index n in each describes the same
  // attempt.
  std::vector<std::string> urls;
  std::vector<std::string> contentTypes;
  std::vector<std::string> bodies;
  std::vector<std::vector<std::string>> headers;

 private:
  std::deque<Result<int>> script_;
};

// An HTTP answer of any code is a Result holding a value, even 500. A transport failure is the
// error side and carries only text, which is why the two give different log lines.
Result<int> status(int code) { return code; }
Result<int> transportFailure(const std::string& text) { return fail(text); }

// Other 2xx codes and a redirect count as failures just like 404 and 500. The one-entry script
// repeats its code for every attempt, and nine pauses for ten attempts show that none follows the
// last.
TEST(SubmitBadPackets, OnlyStatus200EndsTheAttempts) {
  for (int code : {201, 202, 204, 206, 299, 301, 404, 500}) {
    LogCapture log;
    ManualClock clock;
    ScriptedPoster poster({status(code)});
    submitHeldReportWith(poster, clock, reportOf(batchOf(2)), "http://collector.test/bad");
    EXPECT_EQ(poster.urls.size(), 10u) << code;
    EXPECT_EQ(log.messages(), repeated("Could not upload 2 records: HTTP " + std::to_string(code), 10)) << code;
    EXPECT_EQ(clock.sleeps(), growingPauses(9)) << code;
  }
}

TEST(SubmitBadPackets, MixedFailuresThenSuccessLogEachAttemptAndSendTheSameBody) {
  LogCapture log;
  ManualClock clock;
  // The closing 500 should never be used. If the loop went on after the 200, a fifth URL and
  // another log line would appear and the comparisons below would fail.
  ScriptedPoster poster({status(503), transportFailure("Post \"http://collector.test/bad\": reset"), status(502),
                         status(200), status(500)});
  std::vector<BadPacket> batch = batchOf(3);
  submitHeldReportWith(poster, clock, reportOf(batch), "http://collector.test/bad");

  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Could not upload 3 records: HTTP 503",
                                "Could not upload 3 records: Post \"http://collector.test/bad\": reset",
                                "Could not upload 3 records: HTTP 502",
                                "Uploaded 3 known bad packets",
                            }));
  EXPECT_EQ(clock.sleeps(), growingPauses(3));
  EXPECT_EQ(poster.urls, repeated("http://collector.test/bad", 4));
  EXPECT_EQ(poster.contentTypes, repeated("application/json", 4));
  EXPECT_EQ(poster.bodies, repeated(jsonOf(batch), 4));
}

TEST(SubmitBadPackets, ALargeMinuteGoesInBodiesOfWholeRecordsWithTheWithheldCountOnTheFirst) {
  LogCapture log;
  ManualClock clock;
  ScriptedPoster poster({status(500), status(200)});
  const std::vector<BadPacket> batch = batchOf(7);
  // Room for three records of this batch in a body, not four.
  const size_t oneRecord = jsonOf({batch[0]}).size() - 2;
  // The bound is an exact fit. With r bytes per record, three records take 3r, two commas and two
  // brackets, 3r + 4 in all, which is what 3 * (r + 1) + 1 gives; four would need 4r + 5. This
  // relies on the batch's records all marshalling to the same length.
  submitHeldReportWith(poster, clock, reportOf(batch, 42), "http://collector.test/bad", 3 * (oneRecord + 1) + 1);

  // Each body is retried on its own: three bodies, the first failed once.
  ASSERT_EQ(poster.bodies.size(), 4u);
  // Entries 0 and 1 are the failed attempt and its retry, so they must match. The seven records
  // then split as 3, 3 and 1.
  EXPECT_EQ(poster.bodies[0], poster.bodies[1]);
  EXPECT_EQ(poster.bodies[1], jsonOf({batch[0], batch[1], batch[2]}));
  EXPECT_EQ(poster.bodies[2], jsonOf({batch[3], batch[4], batch[5]}));
  EXPECT_EQ(poster.bodies[3], jsonOf({batch[6]}));
  const std::vector<std::string> counted{"X-Ixsentry-Withheld: 42"};
  // The retry of the first body must repeat the count, or a failed first attempt would lose it.
  // The later bodies carry no extra header, so the count is not reported twice.
  EXPECT_EQ(poster.headers, (std::vector<std::vector<std::string>>{counted, counted, {}, {}}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Could not upload 3 records: HTTP 500",
                                "Uploaded 3 known bad packets",
                                "Uploaded 3 known bad packets",
                                "Uploaded 1 known bad packets",
                            }));
}

TEST(SubmitBadPackets, AMinuteThatOnlyWithheldPostsAnEmptyBatchWithItsCountAndAQuietOneNothing) {
  LogCapture log;
  ManualClock clock;
  ScriptedPoster poster({status(200)});
  submitHeldReportWith(poster, clock, reportOf({}, 5), "http://collector.test/bad");
  // Both submissions use the same poster, so the single body and header expected below show that
  // this one, with no records and nothing withheld, made no request.
  submitHeldReportWith(poster, clock, reportOf({}, 0), "http://collector.test/bad");
  EXPECT_EQ(poster.bodies, std::vector<std::string>{"[]"});
  EXPECT_EQ(poster.headers, std::vector<std::vector<std::string>>{{"X-Ixsentry-Withheld: 5"}});
}

TEST(SubmitUnknownPacketspcap, LogsEachOutcomeWithItsOwnLines) {
  LogCapture log;
  ManualClock clock;
  ScriptedPoster poster(
      {transportFailure("Post \"http://collector.test/unknown\": refused"), status(404), status(200)});
  // The size in the success line uses decimal units: 2500 bytes read as 2.5 KB, where dividing by
  // 1024 would give 2.4.
  const std::vector<uint8_t> pcap(2500, 0xab);
  submitUnknownPacketspcapWith(poster, clock, pcap, "http://collector.test/unknown");

  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Could not upload unknown packets: Post \"http://collector.test/unknown\": refused",
                                "Could not upload unknown packets: HTTP 404",
                                "Uploaded 2.5 KB of unknown packets",
                            }));
  EXPECT_EQ(clock.sleeps(), growingPauses(2));
  EXPECT_EQ(poster.contentTypes, repeated("application/pcap", 3));
  EXPECT_EQ(poster.bodies, repeated(std::string(pcap.begin(), pcap.end()), 3));
}

TEST(SubmitUnknownPacketspcap, GivesUpSilentlyAfterTheTenthTransportFailure) {
  LogCapture log;
  ManualClock clock;
  ScriptedPoster poster({transportFailure("Post \"http://collector.test/unknown\": refused")});
  submitUnknownPacketspcapWith(poster, clock, std::vector<uint8_t>(24, 0), "http://collector.test/unknown");

  EXPECT_EQ(poster.urls.size(), 10u);
  // Exactly ten lines, one per attempt: giving up adds no closing line of its own.
  EXPECT_EQ(log.messages(),
            repeated("Could not upload unknown packets: Post \"http://collector.test/unknown\": refused", 10));
  EXPECT_EQ(clock.sleeps(), growingPauses(9));
}

// End to end: the real client against a server on loopback.

TEST(SubmitOverHTTP, AnEndpointAnswering200GetsOneRequestAndOneSuccessLine) {
  RecordingServer server(200);
  // start() has to come before url(), since the port is only known once the server has bound.
  server.start();
  LogCapture log;
  ManualClock clock;
  CurlPoster poster;
  std::vector<BadPacket> batch = batchOf(3);
  submitHeldReportWith(poster, clock, reportOf(batch), server.url("/bad"));

  ASSERT_EQ(server.requests().size(), 1u);
  // Taken by value because requests() returns a temporary vector; a reference to its first element
  // would dangle after this statement.
  const testing::SeenRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/bad");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, jsonOf(batch));
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Uploaded 3 known bad packets"});
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(SubmitOverHTTP, FailingStatusesGetTenIdenticalRequests) {
  for (int code : {500, 204}) {
    // A fresh server for each code, so the recorded requests start from none and the count of ten
    // belongs to this code alone.
    RecordingServer server(code);
    server.start();
    LogCapture log;
    ManualClock clock;
    CurlPoster poster;
    std::vector<BadPacket> batch = batchOf(2);
    submitHeldReportWith(poster, clock, reportOf(batch), server.url("/bad"));

    std::vector<testing::SeenRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 10u) << code;
    for (const testing::SeenRequest& request : requests) EXPECT_EQ(request.body, jsonOf(batch)) << code;
    EXPECT_EQ(log.messages(), repeated("Could not upload 2 records: HTTP " + std::to_string(code), 10));
    EXPECT_EQ(clock.sleeps(), growingPauses(9));
  }
}

TEST(SubmitOverHTTP, ALargeUnknownBatchArrivesWholeWithContentLengthAndNoExpect) {
  RecordingServer server(200);
  server.start();
  LogCapture log;
  ManualClock clock;
  CurlPoster poster;
  // Over 1 MiB, where curl would otherwise hold the body back behind
  // "Expect: 100-continue".
  std::vector<uint8_t> pcap(1'230'000);
  // i * 7 alone repeats every 256 bytes, so a block lost or moved by such a distance could go
  // unnoticed. The shifted term adds one every 2048 bytes: byte 0 is 0, byte 256 is 0 again, but
  // byte 2048 is 1.
  for (size_t i = 0; i < pcap.size(); ++i) pcap[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  submitUnknownPacketspcapWith(poster, clock, pcap, server.url("/unknown"));

  ASSERT_EQ(server.requests().size(), 1u);
  const testing::SeenRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/pcap");
  EXPECT_EQ(request.header("Content-Length"), "1230000");
  EXPECT_FALSE(request.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(request.hasHeader("Expect"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print over a megabyte of binary data,
  // as EXPECT_EQ would.
  EXPECT_TRUE(request.body == std::string(pcap.begin(), pcap.end()));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Uploaded 1.2 MB of unknown packets"});
}

// Pauses for real, and opens the endpoint during its first pause.
class OpeningClock final : public Clock {
 public:
  explicit OpeningClock(std::function<void()> open) : open_(std::move(open)) {}
  std::chrono::steady_clock::time_point monotonicNow() const override { return systemClock().monotonicNow(); }
  std::chrono::system_clock::time_point wallNow() const override { return systemClock().wallNow(); }
  void sleepFor(std::chrono::nanoseconds duration) const override {
    // The pause is recorded first, so a size of one marks the first call and open_ runs only once.
    // It runs before the real sleep, so the endpoint is already up when the pause ends. `sleeps`
    // is mutable because the interface makes this method const.
    sleeps.push_back(duration);
    if (sleeps.size() == 1) open_();
    systemClock().sleepFor(duration);
  }
  mutable std::vector<std::chrono::nanoseconds> sleeps;

 private:
  std::function<void()> open_;
};

TEST(SubmitOverHTTP, ARefusedConnectionIsRetriedAfterOneRealSecond) {
  RefusingPort port;
  RecordingServer server(200);
  OpeningClock clock([&] {
    // The port must be released before the server binds it. port() still returns the number
    // afterwards, as release() only closes the socket.
    port.release();
    server.start(port.port());
  });
  LogCapture log;
  CurlPoster poster;
  // Built from the reserved port because the server's own port() is still 0 until the clock starts
  // it.
  const std::string endpoint = port.url("/unknown");
  const auto started = std::chrono::steady_clock::now();
  submitUnknownPacketspcapWith(poster, clock, std::vector<uint8_t>(24, 1), endpoint);

  ASSERT_EQ(server.requests().size(), 1u);
  // Both times come from steady_clock, so they can be subtracted. Only a lower bound is checked,
  // since a slow machine may take longer than the pause.
  EXPECT_GE(server.requests()[0].arrived - started, 1s);
  EXPECT_EQ(clock.sleeps, growingPauses(1));
  std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  // Only the prefix is compared; the wording of the connection error after it is left open.
  EXPECT_TRUE(messages[0].starts_with("Could not upload unknown packets: Post \"" + endpoint + "\": ")) << messages[0];
  EXPECT_EQ(messages[1], "Uploaded 24 B of unknown packets");
}

}  // namespace
}  // namespace ixsentry
