// Writes what the input describes in each of wire/'s formats and reads it
// back: a known-bad batch in its JSON form, a quarantine run's document, RFC
// 3339 times, base64 and the unknown sample's pcap timestamp. Whatever the writer writes, the reader
// must take and give back unchanged; and any text a reader takes must be
// exactly what the writer writes for what it read.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/mac_text.h"
#include "fuzz_invariant.h"
#include "wire/base64.h"
#include "wire/json_form.h"
#include "wire/json_form_reader.h"
#include "wire/quarantine_run_document.h"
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

// Labels from a few bytes of printable ASCII, as another sender may write
// them; "unknown" becomes a rule label the daemon has.
std::string labelFrom(Input& in) {
  std::string label;
  const size_t length = 1 + in.byte() % 64;
  for (size_t i = 0; i < length; ++i) label.push_back(static_cast<char>(0x20 + in.byte() % 0x5f));
  if (label == "unknown") label = "OSPF";
  return label;
}

// Writes `batch`, reads it back and requires every record to come back as it
// was sent, its MAC and label as the texts given.
template <typename Record, typename Marshal, typename MACOf, typename LabelOf>
std::string requireBatchReadsBack(const std::vector<Record>& batch, Marshal marshal, MACOf macOf, LabelOf labelOf) {
  std::string body;
  require(marshal(&batch, body).has_value(), "the writer refuses a batch the daemon builds");
  std::vector<ixsentry::ReadBadPacket> read;
  const auto refused =
      ixsentry::readBadPackets(body, [&](ixsentry::ReadBadPacket& record) { read.push_back(std::move(record)); });
  require(!refused.has_value(), "the reader refuses a batch the writer wrote");
  require(read.size() == batch.size(), "a batch reads back to another number of records");
  for (size_t r = 0; r < batch.size(); ++r) {
    const Record& sent = batch[r];
    const ixsentry::ReadBadPacket& got = read[r];
    require(got.sourceMAC == macOf(sent), "a record's MAC reads back otherwise");
    require(got.label == labelOf(sent), "a record's label reads back otherwise");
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
  return body;
}

// The same records three ways: as the daemon carries them (MAC bytes, a
// rule's label from the table), as text twins of those (which must be written
// to the very same bytes), and as text with labels of any printable text.
void batchRoundTrip(Input& in) {
  static const char* const addressChoices[] = {"192.0.2.10/24", "2001:db8::10/64", "80.81.192.7/21",
                                               "2001:7f8::1:0:1/64", "10.0.0.1/32"};
  const size_t count = in.byte() % 5;
  std::vector<ixsentry::BadPacket> batch;
  std::vector<ixsentry::BadPacketText> twins;
  std::vector<ixsentry::BadPacketText> freeLabels;
  for (size_t r = 0; r < count; ++r) {
    ixsentry::BadPacket record;
    std::vector<uint8_t> frame(14 + in.byte() % 80);
    for (uint8_t& b : frame) b = in.byte();
    std::copy(frame.begin() + 6, frame.begin() + 12, record.SourceMAC.begin());
    // Any label of the table but "unknown", which known-bad records never carry.
    record.TypeOfBad = static_cast<ixsentry::Label>(1 + in.byte() % (ixsentry::labelCount - 1));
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
    const std::string macText = ixsentry::macText(record.SourceMAC);
    twins.push_back({macText, ixsentry::labelText(record.TypeOfBad), record.FullPacket, record.TimeDetected,
                     record.InterfaceAddresses, 0});
    freeLabels.push_back(
        {macText, labelFrom(in), record.FullPacket, record.TimeDetected, record.InterfaceAddresses, 0});
    batch.push_back(std::move(record));
  }
  const std::string daemonBody = requireBatchReadsBack(
      batch, ixsentry::marshalBadPackets,
      [](const ixsentry::BadPacket& sent) { return ixsentry::macText(sent.SourceMAC); },
      [](const ixsentry::BadPacket& sent) { return std::string(ixsentry::labelText(sent.TypeOfBad)); });
  auto macOf = [](const ixsentry::BadPacketText& sent) { return sent.SourceMAC; };
  auto labelOf = [](const ixsentry::BadPacketText& sent) { return sent.TypeOfBad; };
  require(requireBatchReadsBack(twins, ixsentry::marshalBadPacketTexts, macOf, labelOf) == daemonBody,
          "the daemon's records and their texts are written to other bytes");
  requireBatchReadsBack(freeLabels, ixsentry::marshalBadPacketTexts, macOf, labelOf);
}

// Text the quarantine tool may write in its document: pieces that JSON must
// escape (quotes, backslashes, control and HTML characters, U+2028) and
// multi-byte UTF-8, so that a text reads back exactly as written.
std::string textFrom(Input& in) {
  static const char* const pieces[] = {"a",
                                       "Z",
                                       "0",
                                       " ",
                                       "\"",
                                       "\\",
                                       "/",
                                       "<",
                                       ">",
                                       "&",
                                       "\n",
                                       "\t",
                                       "\x01",
                                       "\x1f",
                                       "\x7f",
                                       "caf\xc3\xa9",
                                       "\xe2\x82\xac",
                                       "\xf0\x9f\x98\x80",
                                       "\xe2\x80\xa8",
                                       "-",
                                       ":"};
  std::string text;
  const size_t length = in.byte() % 12;
  for (size_t i = 0; i < length; ++i) text += pieces[in.byte() % std::size(pieces)];
  return text;
}

std::string timeTextOf(const std::optional<ixsentry::CaptureTime>& when) {
  if (!when) return "";
  std::string quoted;
  require(ixsentry::appendRFC3339Time(quoted, *when).has_value(), "a writable time is refused");
  return quoted.substr(1, quoted.size() - 2);
}

// A quarantine run's document written and read back by the receiver's
// reader: it must be taken, and give back every field the receiver lists.
void quarantineRunRoundTrip(Input& in) {
  static const char* const verdicts[] = {"pass", "warn", "fail"};
  static const char* const checkVerdicts[] = {"pass", "warn", "fail", "off", "not-run"};
  static const char* const severities[] = {"fail", "warn", "off"};
  const std::string version = textFrom(in);
  const std::string profileName = textFrom(in);
  const std::string description = textFrom(in);
  const std::string memberName = textFrom(in);
  const std::string inputName = textFrom(in);
  std::vector<std::string> checkNames;
  std::vector<std::string> reasons;
  std::vector<std::vector<uint8_t>> frames;
  const size_t checks = in.byte() % 6;
  for (size_t c = 0; c < checks; ++c) {
    checkNames.push_back(textFrom(in));
    reasons.push_back(textFrom(in));
    const std::span<const uint8_t> bytes = in.bytes(in.byte() % 40);
    frames.emplace_back(bytes.begin(), bytes.end());
  }

  ixsentry::QuarantineRunDocument document;
  document.version = version;
  document.profileName = profileName;
  document.profileDescription = description;
  // An AS number fits 32 bits; 0 stands for none.
  document.asn = static_cast<int64_t>(in.integer(4));
  document.memberName = memberName;
  document.macs = {"02:00:5e:10:00:01"};
  document.ipv4 = {"192.0.2.7"};
  document.lanPrefixes = {"192.0.2.0/24", "2001:db8::/64"};
  if (in.byte() & 1) document.vlan = static_cast<uint16_t>(in.integer(2));
  document.inputKind = in.byte() & 1 ? "file" : "interface";
  document.inputName = inputName;
  if (in.byte() & 1) {
    document.start = timeFrom(in);
    document.end = timeFrom(in);
  }
  // The reader takes counts up to the largest signed 64-bit number.
  document.frames = in.integer(8) >> 1;
  document.verdict = verdicts[in.byte() % std::size(verdicts)];
  std::string broken;
  for (size_t c = 0; c < checks; ++c) {
    ixsentry::QuarantineCheckOutcome& outcome = document.checks.emplace_back();
    outcome.name = checkNames[c];
    outcome.severity = severities[in.byte() % std::size(severities)];
    outcome.verdict = checkVerdicts[in.byte() % std::size(checkVerdicts)];
    outcome.count = in.integer(8);
    outcome.first = timeFrom(in);
    outcome.last = timeFrom(in);
    if (!frames[c].empty()) {
      outcome.examples.push_back(
          {in.integer(8), timeFrom(in), static_cast<uint32_t>(frames[c].size()), reasons[c], reasons[c], frames[c]});
    }
    if (outcome.verdict == "warn" || outcome.verdict == "fail") {
      if (!broken.empty()) broken += ", ";
      broken += checkNames[c] + " " + std::string(outcome.verdict) + " " + std::to_string(outcome.count);
    }
  }

  const std::string body = ixsentry::writeQuarantineRunDocument(document);
  require(!body.empty() && body.back() == '\n', "a run's document that does not end its line");
  const ixsentry::Result<ixsentry::QuarantineRunSummary> read = ixsentry::readQuarantineRunDocument(body);
  require(read.has_value(), "the receiver refuses a run's document the tool wrote");
  require(document.asn > 0 ? read->asn == document.asn : !read->asn.has_value(),
          "a run's AS number reads back otherwise");
  require(read->memberName == memberName, "a run's member name reads back otherwise");
  require(read->verdict == document.verdict, "a run's verdict reads back otherwise");
  require(read->profile == profileName, "a run's profile reads back otherwise");
  require(read->start == timeTextOf(document.start) && read->end == timeTextOf(document.end),
          "a run's start or end reads back otherwise");
  require(read->frames == static_cast<int64_t>(document.frames), "a run's frame count reads back otherwise");
  require(read->brokenChecks == broken, "a run's broken checks read back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const ixsentry::CaptureTime when = timeFrom(in);
  sampleTimestampRoundTrip(in);
  batchRoundTrip(in);
  quarantineRunRoundTrip(in);
  timeRoundTrip(when, in.rest());
  base64RoundTrip(in.rest());
  return 0;
}
