// Writes what the input describes in each of wire/'s formats and reads it
// back: a known-bad batch in its JSON form, RFC 3339 times, base64 and the
// unknown sample's pcap timestamp. Whatever the writer writes, the reader
// must take and give back unchanged; and any text a reader takes must be
// exactly what the writer writes for what it read.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_invariant.h"
#include "wire/base64.h"
#include "wire/json_form.h"
#include "wire/json_form_reader.h"
#include "wire/rfc3339_time.h"
#include "wire/sample_timestamp.h"

namespace {

using ixsentry::fuzzing::require;

// Takes the input front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}

  uint64_t integer(size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | byte();
    return value;
  }
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t value = rest_.front();
    rest_ = rest_.subspan(1);
    return value;
  }
  std::span<const uint8_t> bytes(size_t most) {
    const std::span<const uint8_t> taken = rest_.first(std::min(most, rest_.size()));
    rest_ = rest_.subspan(taken.size());
    return taken;
  }
  std::span<const uint8_t> rest() const { return rest_; }

 private:
  std::span<const uint8_t> rest_;
};

// A time the daemon's writer can write: years 0..9999 in the local time of a
// whole-minute offset below 24 hours.
ixsentry::CaptureTime timeFrom(Input& in) {
  constexpr int64_t firstSecond = -62167219200 + 86400;  // a day inside year 0
  constexpr int64_t lastSecond = 253402300799 - 86400;   // a day inside year 9999
  ixsentry::CaptureTime when;
  when.unixSeconds = firstSecond + static_cast<int64_t>(in.integer(8) % uint64_t(lastSecond - firstSecond + 1));
  when.nanoseconds = static_cast<uint32_t>(in.integer(4) % 1'000'000'000);
  when.utcOffsetSeconds = static_cast<int32_t>(in.integer(2) % (2 * 24 * 60 - 1)) * 60 - (24 * 60 - 1) * 60;
  return when;
}

void base64RoundTrip(std::span<const uint8_t> bytes) {
  std::string text;
  ixsentry::appendBase64(text, bytes);
  require(text.size() == ixsentry::base64Length(bytes.size()), "base64 of another length than announced");
  const ixsentry::Result<std::vector<uint8_t>> back = ixsentry::decodeBase64(text);
  require(back.has_value(), "written base64 does not decode");
  require(std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()), "base64 decodes to other bytes");

  // Any text that decodes is the one spelling of its bytes.
  const std::string_view asText(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (const auto decoded = ixsentry::decodeBase64(asText)) {
    std::string again;
    ixsentry::appendBase64(again, *decoded);
    require(again == asText, "decoded base64 that is not written back the same");
  }
}

void timeRoundTrip(const ixsentry::CaptureTime& when, std::span<const uint8_t> raw) {
  std::string quoted;
  require(ixsentry::appendRFC3339Time(quoted, when).has_value(), "a writable time is refused");
  require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "a time not written as a string");
  const auto back = ixsentry::parseRFC3339(std::string_view(quoted).substr(1, quoted.size() - 2));
  require(back.has_value(), "a written time does not read back");
  require(back->unixSeconds == when.unixSeconds && back->nanoseconds == when.nanoseconds,
          "a time reads back as another instant");
  require(back->utcOffsetSeconds == 0, "a time read back is not in UTC");

  const std::string_view asText(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (const auto read = ixsentry::parseRFC3339(asText)) {
    require(read->utcOffsetSeconds == 0 && read->nanoseconds < 1'000'000'000, "a time read is not in UTC");
  }
}

void sampleTimestampRoundTrip(Input& in) {
  const int64_t id = static_cast<int64_t>(in.integer(3) % 1'000'000);
  const int64_t second = static_cast<int64_t>(in.integer(4));
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(second)) +
                   std::chrono::microseconds(in.integer(3) % 1'000'000);
  const ixsentry::SampleTimestamp stamp = ixsentry::unknownSampleTimestamp(now, id);
  require(stamp.seconds == second, "a sample's second is not the second it was taken in");
  const std::optional<int64_t> back = ixsentry::sampleExchangeId(stamp.microseconds);
  require(back.has_value() && *back == id, "a sample's exchange does not read back");
}

// Labels from a few bytes of printable ASCII; an empty one or "unknown"
// becomes a rule label the daemon has.
std::string labelFrom(Input& in) {
  std::string label;
  const size_t length = 1 + in.byte() % 64;
  for (size_t i = 0; i < length; ++i) label.push_back(static_cast<char>(0x20 + in.byte() % 0x5f));
  if (label == "unknown") label = "OSPF";
  return label;
}

void batchRoundTrip(Input& in) {
  static const char* const addressChoices[] = {"192.0.2.10/24", "2001:db8::10/64", "80.81.192.7/21",
                                               "2001:7f8::1:0:1/64", "10.0.0.1/32"};
  const size_t count = in.byte() % 5;
  std::vector<ixsentry::BadPacket> batch;
  for (size_t r = 0; r < count; ++r) {
    ixsentry::BadPacket record;
    std::vector<uint8_t> frame(14 + in.byte() % 80);
    for (uint8_t& b : frame) b = in.byte();
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", frame[6], frame[7], frame[8], frame[9], frame[10],
                  frame[11]);
    record.SourceMAC = mac;
    record.TypeOfBad = labelFrom(in);
    record.FullPacket = ixsentry::SharedBytes::copyOf(frame);
    record.TimeDetected = timeFrom(in);
    const uint8_t choice = in.byte();
    if (choice & 0x80) {
      std::vector<std::string> addresses;
      for (size_t a = 0; a < 5; ++a) {
        if (choice & (1u << a)) addresses.push_back(addressChoices[a]);
      }
      record.InterfaceAddresses = std::make_shared<const std::vector<std::string>>(std::move(addresses));
    }
    batch.push_back(std::move(record));
  }
  std::string body;
  require(ixsentry::marshalBadPackets(&batch, body).has_value(), "the writer refuses a batch the daemon builds");
  std::vector<ixsentry::ReadBadPacket> read;
  const auto refused =
      ixsentry::readBadPackets(body, [&](ixsentry::ReadBadPacket& record) { read.push_back(std::move(record)); });
  require(!refused.has_value(), "the reader refuses a batch the writer wrote");
  require(read.size() == batch.size(), "a batch reads back to another number of records");
  for (size_t r = 0; r < batch.size(); ++r) {
    const ixsentry::BadPacket& sent = batch[r];
    const ixsentry::ReadBadPacket& got = read[r];
    require(got.sourceMAC == sent.SourceMAC, "a record's MAC reads back otherwise");
    require(got.label == sent.TypeOfBad, "a record's label reads back otherwise");
    require(
        std::equal(got.frame.begin(), got.frame.end(), sent.FullPacket.span().begin(), sent.FullPacket.span().end()),
        "a record's frame reads back otherwise");
    require(got.captured.unixSeconds == sent.TimeDetected.unixSeconds &&
                got.captured.nanoseconds == sent.TimeDetected.nanoseconds,
            "a record's time reads back otherwise");
    const std::vector<std::string> none;
    const std::vector<std::string>& addresses = sent.InterfaceAddresses ? *sent.InterfaceAddresses : none;
    require(got.interfaceAddresses == addresses, "a record's addresses read back otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const ixsentry::CaptureTime when = timeFrom(in);
  sampleTimestampRoundTrip(in);
  batchRoundTrip(in);
  timeRoundTrip(when, in.rest());
  base64RoundTrip(in.rest());
  return 0;
}
