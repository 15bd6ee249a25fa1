#include "receiver/ingest/batch_parser.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <simdjson.h>

#include "badpackettypes/json_string.h"
#include "badpackettypes/rfc3339_time.h"
#include "common/write_all.h"
#include "decoder/mac_text.h"
#include "exchanges/exchange_table.h"
#include "exchanges/ip_address.h"
#include "pcap/pcap_reader.h"
#include "receiver/ingest/json_escape.h"

namespace ixsentry::receiver {

namespace {

constexpr size_t ethernetHeaderSize = 14;
// Rule labels are short words ("OSPF", "DHCPv6 solicit"); anything longer is
// not something the daemon wrote.
constexpr size_t longestLabel = 64;
constexpr const char* unknownLabel = "unknown";

// ---- Time ------------------------------------------------------------------

int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

bool digitsAt(std::string_view text, size_t at, size_t count, int64_t& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

unsigned daysInMonth(int64_t year, int64_t month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

Result<CaptureTime> parseRFC3339(std::string_view text) {
  int64_t year, month, day, hour, minute, second;
  if (text.size() < 20 || !digitsAt(text, 0, 4, year) || text[4] != '-' || !digitsAt(text, 5, 2, month) ||
      text[7] != '-' || !digitsAt(text, 8, 2, day) || text[10] != 'T' || !digitsAt(text, 11, 2, hour) ||
      text[13] != ':' || !digitsAt(text, 14, 2, minute) || text[16] != ':' || !digitsAt(text, 17, 2, second)) {
    return fail("not a date and time in the form 2021-03-01T12:00:05Z");
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return fail("no such date or time of day");
  }
  size_t at = 19;
  uint32_t nanoseconds = 0;
  if (text[at] == '.') {
    size_t digits = 0;
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 10) {
      nanoseconds = nanoseconds * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 9) return fail("the fraction of a second has no digits or more than nine");
    for (size_t i = digits; i < 9; ++i) nanoseconds *= 10;
  }
  int64_t offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int64_t offsetHours, offsetMinutes;
    if (!digitsAt(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digitsAt(text, at + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return fail("the zone offset is not +hh:mm");
    }
    offset = (offsetHours * 3600 + offsetMinutes * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return fail("no zone");
  }
  if (at != text.size()) return fail("text after the time");

  CaptureTime when;
  when.unixSeconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                     hour * 3600 + minute * 60 + second - offset;
  when.nanoseconds = nanoseconds;
  when.utcOffsetSeconds = static_cast<int32_t>(offset);
  // The daemon writes one notation only (no trailing fraction zeros, "Z" for
  // UTC): writing the value back must give the same text.
  std::string written;
  if (!appendRFC3339Time(written, when) || written.size() != text.size() + 2 ||
      std::string_view(written).substr(1, text.size()) != text) {
    return fail("not in the daemon's notation (trailing fraction zeros, or an offset for UTC)");
  }
  when.utcOffsetSeconds = 0;
  return when;
}

// ---- base64 ----------------------------------------------------------------

namespace {

// The value of each base64 digit; -1 for anything else, padding included.
struct Base64Values {
  int8_t of[256];
  constexpr Base64Values() : of() {
    for (int c = 0; c < 256; ++c) of[c] = -1;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = static_cast<int8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) of[c] = static_cast<int8_t>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) of[c] = static_cast<int8_t>(c - '0' + 52);
    of[static_cast<unsigned char>('+')] = 62;
    of[static_cast<unsigned char>('/')] = 63;
  }
};
constexpr Base64Values base64Values;

}  // namespace

Result<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("the length is not a multiple of four");
  // Padding ends the text; a '=' anywhere else has no digit value and is
  // refused with the other non-digits.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out(text.size() / 4 * 3 - padding);
  const auto digit = [](char c) { return base64Values.of[static_cast<unsigned char>(c)]; };
  size_t written = 0;
  const size_t fullGroups = text.size() / 4 - (padding != 0);
  for (size_t group = 0; group < fullGroups; ++group) {
    const char* in = text.data() + group * 4;
    const int a = digit(in[0]), b = digit(in[1]), c = digit(in[2]), d = digit(in[3]);
    if ((a | b | c | d) < 0) return fail("a character that is no base64 digit");
    const uint32_t bits = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                          static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    out[written++] = static_cast<uint8_t>(bits >> 16);
    out[written++] = static_cast<uint8_t>(bits >> 8);
    out[written++] = static_cast<uint8_t>(bits);
  }
  if (padding != 0) {
    const char* in = text.data() + text.size() - 4;
    const int a = digit(in[0]), b = digit(in[1]), c = padding == 1 ? digit(in[2]) : 0;
    if ((a | b | c) < 0) return fail("a character that is no base64 digit");
    const uint32_t bits =
        static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6;
    // Unused low bits must be zero, so each byte sequence has one spelling.
    if ((bits & (padding == 1 ? 0xffu : 0xffffu)) != 0) return fail("unused bits before the padding are not zero");
    out[written++] = static_cast<uint8_t>(bits >> 16);
    if (padding == 1) out[written++] = static_cast<uint8_t>(bits >> 8);
  }
  return out;
}

// ---- JSON batch ------------------------------------------------------------

namespace {

bool isLabel(std::string_view text) {
  if (text.empty() || text.size() > longestLabel || text == unknownLabel) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Where the strings of a body end, found for the whole body at once by
// simdjson's On-Demand indexing, which also proves in that one pass that
// their text is valid UTF-8 without raw control characters. Reading a string
// is then finding its closing quote (the last before the next token) and,
// only when it holds a backslash, undoing escapes.
//
// A body in which the index finds a fault is indexed up to the first faulty
// string (from its opening quote) or faulty byte outside strings; the reader
// refuses that string or byte when it gets there, after every fault before
// it has had its turn, so the refusal is the same whatever found it.
class StringIndex {
 public:
  explicit StringIndex(std::string_view text) : text_(text) {
    if (!index(text.size()) && !index(firstFault(text))) failed_ = true;
  }
  StringIndex(const StringIndex&) = delete;
  StringIndex& operator=(const StringIndex&) = delete;

  // False when indexing failed for a reason other than the body's text
  // (memory); the body cannot be read then.
  bool usable() const { return !failed_; }
  const char* failure() const { return simdjson::error_message(failure_); }

  // The closing quote of the string whose opening quote is at `open`, or
  // npos when that string is faulty.
  size_t closingQuote(size_t open) {
    if (open >= indexed_) return std::string_view::npos;
    size_t bound = indexed_;
    if (tokens_) {
      // Tokens are met in the order of the text: skip those up to this one.
      while (!tokens_->at_end() && offsetOf(tokens_->peek()) <= open) tokens_->return_current_and_advance();
      if (!tokens_->at_end()) bound = std::min(bound, offsetOf(tokens_->peek()));
    }
    // Between the closing quote and the next token there can only be white
    // space or stray text without quotes: any quote would open a token. The
    // daemon writes no white space, so the quote is most often just before.
    if (bound - 1 > open && text_[bound - 1] == '"') return bound - 1;
    const void* quote = memrchr(text_.data() + open + 1, '"', bound - open - 1);
    if (quote == nullptr) return std::string_view::npos;  // no string opens here
    return static_cast<size_t>(static_cast<const char*>(quote) - text_.data());
  }

 private:
  // Indexes text_[0, length); false when the index finds a fault in it.
  bool index(size_t length) {
    indexed_ = length;
    tokens_.reset();
    if (length == 0) return true;  // nothing to index, and no strings
    copy_ = std::make_unique_for_overwrite<char[]>(length + simdjson::SIMDJSON_PADDING);
    std::memcpy(copy_.get(), text_.data(), length);
    std::memset(copy_.get() + length, 0, simdjson::SIMDJSON_PADDING);
    simdjson::simdjson_result<simdjson::ondemand::json_iterator> tokens =
        parser_.iterate_raw(simdjson::padded_string_view(copy_.get(), length, length + simdjson::SIMDJSON_PADDING));
    if (tokens.error() == simdjson::EMPTY) return true;  // white space only: no strings
    if (tokens.error() != simdjson::SUCCESS) {
      failure_ = tokens.error();
      return false;
    }
    tokens_.emplace(std::move(tokens).value_unsafe());
    return true;
  }

  size_t offsetOf(const uint8_t* token) const {
    return static_cast<size_t>(reinterpret_cast<const char*>(token) - copy_.get());
  }

  // Where the first fault the index refuses lies: the opening quote of the
  // first string holding a raw control character or invalid UTF-8 or left
  // open, or else the first byte outside strings that is not valid UTF-8 or
  // is a backslash.
  static size_t firstFault(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        const size_t open = at++;
        while (true) {
          if (at >= text.size()) return open;
          const unsigned char d = static_cast<unsigned char>(text[at]);
          if (d == '"') break;
          if (d < 0x20) return open;
          if (d == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) {
            at += 2;
          } else if (d >= 0x80) {
            const size_t length = utf8SequenceLength(text, at);
            if (length == 0) return open;
            at += length;
          } else {
            ++at;
          }
        }
        ++at;
      } else if (c == '\\') {
        // The index takes a backslash as escaping the next byte even outside
        // strings, where a quote after it would then open no string; the
        // reader refuses the backslash itself before it matters.
        return at;
      } else if (c >= 0x80) {
        const size_t length = utf8SequenceLength(text, at);
        if (length == 0) return at;
        at += length;
      } else {
        ++at;
      }
    }
    return text.size();
  }

  std::string_view text_;
  std::unique_ptr<char[]> copy_;
  simdjson::ondemand::parser parser_;
  std::optional<simdjson::ondemand::json_iterator> tokens_;
  size_t indexed_ = 0;
  bool failed_ = false;
  simdjson::error_code failure_ = simdjson::SUCCESS;
};

// A cursor over the body. The form has a fixed depth (array of objects of
// strings, one array of strings and a number), so the reader follows that
// shape instead of building a general JSON tree: nothing in a body can make
// it recurse, and beside the values it keeps it allocates only the string
// index, in proportion to the body.
class JSONCursor {
 public:
  JSONCursor(std::string_view text, StringIndex& strings) : text_(text), strings_(strings) {}

  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool atEnd() {
    skipSpace();
    return at_ == text_.size();
  }
  // Consumes `c` after optional white space.
  bool take(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skipSpace();
    return at_ < text_.size() && text_[at_] == c;
  }
  bool takeWord(std::string_view word) {
    skipSpace();
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  // A JSON string, unescaped to UTF-8. Refuses raw control characters, bad
  // escapes, lone surrogates and invalid UTF-8.
  bool string(std::string& out) {
    if (!take('"')) return false;
    const size_t close = strings_.closingQuote(at_ - 1);
    if (close == std::string_view::npos) return false;
    const std::string_view inside = text_.substr(at_, close - at_);
    at_ = close + 1;
    // Base64, MACs and times hold no escapes: their text is taken whole.
    if (std::memchr(inside.data(), '\\', inside.size()) == nullptr) {
      out.assign(inside);
      return true;
    }
    out.clear();
    size_t at = 0;
    while (at < inside.size()) {
      const size_t backslash = inside.find('\\', at);
      out.append(inside.substr(at, backslash - at));
      if (backslash == std::string_view::npos) break;
      at = backslash + 1;
      if (appendJSONEscape(inside, at, out) != JSONEscape::Appended) return false;
    }
    return true;
  }
  // An integer in JSON number syntax without fraction or exponent, within the
  // signed 64-bit range.
  bool integer(int64_t& value) {
    skipSpace();
    const bool negative = at_ < text_.size() && text_[at_] == '-';
    if (negative) ++at_;
    if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
    if (text_[at_] == '0' && at_ + 1 < text_.size() && text_[at_ + 1] >= '0' && text_[at_ + 1] <= '9') return false;
    uint64_t magnitude = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(text_[at_++] - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
    const uint64_t limit = negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX};
    if (magnitude > limit) return false;
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
  }

 private:
  std::string_view text_;
  StringIndex& strings_;
  size_t at_ = 0;
};

enum Member : unsigned {
  SourceMAC = 1,
  TypeOfBad = 2,
  FullPacket = 4,
  TimeDetected = 8,
  InterfaceAddresses = 16,
  InterfacePDBixID = 32,
  AllMembers = 63,
};

std::optional<Member> memberNamed(std::string_view name) {
  if (name == "SourceMAC") return SourceMAC;
  if (name == "TypeOfBad") return TypeOfBad;
  if (name == "FullPacket") return FullPacket;
  if (name == "TimeDetected") return TimeDetected;
  if (name == "InterfaceAddresses") return InterfaceAddresses;
  if (name == "InterfacePDBixID") return InterfacePDBixID;
  return std::nullopt;
}

std::unexpected<BatchRejection> refuse(RejectionCode code, std::string reason) {
  return std::unexpected<BatchRejection>(BatchRejection{code, std::move(reason)});
}

// The exchange of each interface address list met in one batch. Looking one
// up walks the whole exchange table, while a daemon sends the same list with
// every record of a capture session, so a batch repeats a handful of lists.
class ExchangeAttribution {
 public:
  int64_t of(const std::vector<std::string>& addresses) {
    auto found = known_.find(addresses);
    if (found != known_.end()) return found->second;
    const int64_t exchange = exchangeOfAddresses(addresses);
    known_.emplace(addresses, exchange);
    return exchange;
  }

 private:
  std::map<std::vector<std::string>, int64_t> known_;
};

// Reads one record object; on failure `problem` says what was wrong (without
// quoting the body: the reason goes back to the sender and into the log).
bool readRecord(JSONCursor& json, ReceivedFrame& frame, ExchangeAttribution& attribution, RejectionCode& code,
                std::string& problem) {
  auto malformed = [&](std::string what) {
    code = RejectionCode::Malformed;
    problem = std::move(what);
    return false;
  };
  auto invalid = [&](std::string what) {
    code = RejectionCode::InvalidRecord;
    problem = std::move(what);
    return false;
  };
  if (!json.take('{')) return malformed("expected a record object");
  unsigned seen = 0;
  std::string name, text;
  bool first = true;
  while (!json.take('}')) {
    if (!first && !json.take(',')) return malformed("expected ',' or '}' in a record");
    first = false;
    if (!json.string(name)) return malformed("expected a member name");
    if (!json.take(':')) return malformed("expected ':' after a member name");
    std::optional<Member> member = memberNamed(name);
    if (!member) return invalid("unexpected member");
    if (seen & *member) return invalid("member " + name + " appears twice");
    seen |= *member;
    switch (*member) {
      case SourceMAC:
        if (!json.peek('"')) return invalid("SourceMAC is not a string");
        if (!json.string(frame.sourceMAC)) return malformed("bad string in SourceMAC");
        if (!isMACText(frame.sourceMAC)) return invalid("SourceMAC is not a lower-case MAC address");
        break;
      case TypeOfBad:
        if (!json.peek('"')) return invalid("TypeOfBad is not a string");
        if (!json.string(frame.label)) return malformed("bad string in TypeOfBad");
        if (!isLabel(frame.label)) return invalid("TypeOfBad is not a rule label");
        break;
      case FullPacket: {
        if (json.takeWord("null")) return invalid("FullPacket is null");
        if (!json.peek('"')) return invalid("FullPacket is not a string");
        if (!json.string(text)) return malformed("bad string in FullPacket");
        if (text.size() / 4 * 3 > largestUploadFrame + 2) {
          code = RejectionCode::TooLarge;
          problem = "FullPacket is longer than " + std::to_string(largestUploadFrame) + " bytes";
          return false;
        }
        Result<std::vector<uint8_t>> bytes = decodeBase64(text);
        if (!bytes) return invalid("FullPacket is not canonical base64");
        if (bytes->size() < ethernetHeaderSize) return invalid("FullPacket is shorter than an Ethernet header");
        if (bytes->size() > largestUploadFrame) {
          code = RejectionCode::TooLarge;
          problem = "FullPacket is longer than " + std::to_string(largestUploadFrame) + " bytes";
          return false;
        }
        frame.frame = std::move(*bytes);
        break;
      }
      case TimeDetected: {
        if (!json.peek('"')) return invalid("TimeDetected is not a string");
        if (!json.string(text)) return malformed("bad string in TimeDetected");
        Result<CaptureTime> when = parseRFC3339(text);
        if (!when) return invalid("TimeDetected is not an RFC 3339 time");
        frame.captured = *when;
        break;
      }
      case InterfaceAddresses:
        frame.interfaceAddresses.clear();
        if (json.takeWord("null")) break;
        if (!json.take('[')) return invalid("InterfaceAddresses is not an array");
        if (!json.take(']')) {
          do {
            if (!json.peek('"')) return invalid("InterfaceAddresses holds a value that is not a string");
            if (!json.string(text)) return malformed("bad string in InterfaceAddresses");
            if (!IPPrefix::parse(text)) return invalid("InterfaceAddresses holds a text that is not address/length");
            frame.interfaceAddresses.push_back(text);
          } while (json.take(','));
          if (!json.take(']')) return malformed("expected ',' or ']' in InterfaceAddresses");
        }
        break;
      case InterfacePDBixID: {
        int64_t id;
        if (json.peek('"') || json.peek('n') || json.peek('t') || json.peek('f') || json.peek('[') || json.peek('{')) {
          return invalid("InterfacePDBixID is not a number");
        }
        if (!json.integer(id)) return invalid("InterfacePDBixID is not a 64-bit integer");
        if (id != 0) return invalid("InterfacePDBixID is not 0 in a known-bad record");
        break;
      }
      case AllMembers: break;
    }
  }
  if (seen != AllMembers) return invalid("a member is missing");
  if (macText({frame.frame[6], frame.frame[7], frame.frame[8], frame.frame[9], frame.frame[10], frame.frame[11]}) !=
      frame.sourceMAC) {
    return invalid("SourceMAC differs from the frame's source address");
  }
  frame.exchangeId = attribution.of(frame.interfaceAddresses);
  return true;
}

}  // namespace

BatchReading parseKnownBadBatch(std::string_view body) {
  StringIndex strings(body);
  if (!strings.usable())
    return refuse(RejectionCode::Internal, std::string("cannot index the upload: ") + strings.failure());
  JSONCursor json(body, strings);
  if (json.takeWord("null")) {
    if (!json.atEnd()) return refuse(RejectionCode::Malformed, "text after the batch");
    return {};
  }
  if (!json.take('[')) return refuse(RejectionCode::Malformed, "the body is not a JSON array");
  std::vector<ReceivedFrame> frames;
  if (!json.take(']')) {
    ExchangeAttribution attribution;
    do {
      ReceivedFrame frame;
      RejectionCode code = RejectionCode::Malformed;
      std::string problem;
      if (!readRecord(json, frame, attribution, code, problem)) {
        return refuse(code, "record " + std::to_string(frames.size() + 1) + ": " + problem);
      }
      frames.push_back(std::move(frame));
    } while (json.take(','));
    if (!json.take(']')) {
      return refuse(RejectionCode::Malformed, "expected ',' or ']' after record " + std::to_string(frames.size()));
    }
  }
  if (!json.atEnd()) return refuse(RejectionCode::Malformed, "text after the batch");
  return frames;
}

// ---- pcap batch ------------------------------------------------------------

namespace {

// The body as a file descriptor, so the capture code's reader reads it the
// way it reads any capture file.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) {
    fd_ = memfd_create("ixsentry-receiver-upload", MFD_CLOEXEC);
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    if (Result<void> written = writeAll(fd_, bytes); !written) {
      error_ = written.error().message;
      return;
    }
    if (lseek(fd_, 0, SEEK_SET) != 0) error_ = std::strerror(errno);
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  bool ok() const { return fd_ >= 0 && error_.empty(); }
  int fd() const { return fd_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

constexpr uint32_t ethernetLinkType = 1;

}  // namespace

BatchReading parseUnknownPcap(std::string_view body) {
  if (body.size() >= 2 && static_cast<uint8_t>(body[0]) == 0x1f && static_cast<uint8_t>(body[1]) == 0x8b) {
    return refuse(RejectionCode::BadPcap, "compressed pcap files are not accepted");
  }
  MemoryFile file(body);
  if (!file.ok()) return refuse(RejectionCode::Internal, "cannot buffer the upload: " + file.error());
  PcapReader reader(file.fd());
  if (Result<void> header = reader.readHeader(); !header) return refuse(RejectionCode::BadPcap, header.error().message);
  if (reader.header().nanosecondTimestamps) {
    return refuse(RejectionCode::BadPcap, "nanosecond pcap files do not carry the exchange in the microseconds");
  }
  if (reader.header().linkType != ethernetLinkType) {
    return refuse(RejectionCode::BadPcap, "link type is not Ethernet");
  }
  std::vector<ReceivedFrame> frames;
  Result<std::optional<PcapRecord>> record;
  while ((record = reader.readRecord()) && *record) {
    const SharedBytes& bytes = (*record)->data;
    const CaptureInfo& info = (*record)->info;
    const std::string number = std::to_string(frames.size() + 1);
    if (bytes.size() < ethernetHeaderSize) {
      return refuse(RejectionCode::BadPcap, "record " + number + " is shorter than an Ethernet header");
    }
    if (frames.size() == mostPcapRecords) {
      return refuse(RejectionCode::TooLarge, "more than " + std::to_string(mostPcapRecords) + " records in one upload");
    }
    if (bytes.size() > largestUploadFrame) {
      return refuse(RejectionCode::TooLarge,
                    "record " + number + " is longer than " + std::to_string(largestUploadFrame) + " bytes");
    }
    if (reader.lastFractionField() >= 1'000'000) {
      return refuse(RejectionCode::BadPcap, "record " + number + " has microseconds of a second or more");
    }
    ReceivedFrame frame;
    const uint8_t* f = bytes.data();
    frame.sourceMAC = macText({f[6], f[7], f[8], f[9], f[10], f[11]});
    frame.label = unknownLabel;
    frame.frame.assign(f, f + bytes.size());
    // The microseconds carry the exchange LAN id, the seconds the time the
    // daemon's collector took the sample: that is the nearest to a capture
    // time the file holds.
    frame.exchangeId = info.Timestamp.nanoseconds / 1000;
    frame.captured.unixSeconds = info.Timestamp.unixSeconds;
    frame.captured.nanoseconds = 0;
    frames.push_back(std::move(frame));
  }
  if (!record) {
    return refuse(RejectionCode::BadPcap,
                  "record " + std::to_string(frames.size() + 1) + ": " + record.error().message);
  }
  return frames;
}

}  // namespace ixsentry::receiver
