#include "wire/json_form_reader.h"

#include <bit>
#include <cstring>
#include <memory>

#include <simdjson.h>

#include "common/shelf.h"
#include "decoder/mac_text.h"
#include "exchanges/ip_address.h"
#include "wire/base64.h"
#include "wire/json_escape.h"
#include "wire/json_string.h"
#include "wire/labels.h"
#include "wire/rfc3339_time.h"

namespace ixsentry {

namespace {

constexpr size_t ethernetHeaderSize = 14;

// A body up to this size is indexed whole; a larger one (the daemon posts
// at most 4 MB) is read string by string instead, as the index takes four
// bytes a token, about half the body's size for a batch of small frames,
// which a reader that hands its records on a chunk at a time would hold
// for the body's sake alone.
constexpr size_t largestIndexedBody = 8 << 20;

// The index of a batch outlives its reading on a shelf of this many: its
// megabytes, faulted in afresh for every body, had cost the receiver more
// processor time than indexing them. Only the index of a batch read whole is
// kept: the form bounds its tokens to well under one for every byte of
// body, while a refused body's index may hold four bytes for every one.
constexpr size_t shelvedIndexes = 2;

using IndexParser = std::unique_ptr<simdjson::ondemand::parser>;

Shelf<IndexParser>& indexShelf() {
  static Shelf<IndexParser> shelf(shelvedIndexes);
  return shelf;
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
//
// A body too large for the index (largestIndexedBody) is read string by
// string: each string's closing quote is found, and its text checked, byte
// by byte, with the same faults refused.
class StringIndex {
 public:
  StringIndex(std::string_view text, size_t allocated) : text_(text), allocated_(allocated) {
    if (text.size() > largestIndexedBody) {
      scanning_ = true;
      return;
    }
    if (!index(text.size()) && !index(firstFault(text))) failed_ = true;
  }
  StringIndex(const StringIndex&) = delete;
  StringIndex& operator=(const StringIndex&) = delete;
  ~StringIndex() {
    tokens_.reset();
    if (keep_ && parser_) indexShelf().put(std::move(parser_));
  }

  // The body was read whole: its index may serve the next.
  void keepForNext() { keep_ = true; }

  // False when indexing failed for a reason other than the body's text
  // (memory); the body cannot be read then.
  bool usable() const { return !failed_; }
  const char* failure() const { return simdjson::error_message(failure_); }

  // The closing quote of the string whose opening quote is at `open`, or
  // npos when that string is faulty.
  size_t closingQuote(size_t open) {
    if (scanning_) return stringEnd(text_, open);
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
    // The index reads ahead in blocks past the end of what it indexes:
    // whatever lies there, within the body's own allocation, will do.
    // Only a body without that room is copied to get it.
    size_t room = allocated_;
    base_ = text_.data();
    if (room < length + simdjson::SIMDJSON_PADDING) {
      copy_ = std::make_unique_for_overwrite<char[]>(length + simdjson::SIMDJSON_PADDING);
      std::memcpy(copy_.get(), text_.data(), length);
      std::memset(copy_.get() + length, 0, simdjson::SIMDJSON_PADDING);
      base_ = copy_.get();
      room = length + simdjson::SIMDJSON_PADDING;
    }
    if (!parser_) {
      std::optional<IndexParser> shelved = indexShelf().take();
      parser_ = shelved ? std::move(*shelved) : std::make_unique<simdjson::ondemand::parser>();
    }
    if (parser_->capacity() < length) {
      // Grown to the next power of two, so that a shelved index serves the
      // next bodies of about the same size as they come: only the part an
      // index writes takes memory.
      if (simdjson::error_code grown = parser_->allocate(std::bit_ceil(length)); grown != simdjson::SUCCESS) {
        failure_ = grown;
        return false;
      }
    }
    simdjson::simdjson_result<simdjson::ondemand::json_iterator> tokens =
        parser_->iterate_raw(simdjson::padded_string_view(base_, length, room));
    if (tokens.error() == simdjson::EMPTY) return true;  // white space only: no strings
    if (tokens.error() != simdjson::SUCCESS) {
      failure_ = tokens.error();
      return false;
    }
    tokens_.emplace(std::move(tokens).value_unsafe());
    return true;
  }

  size_t offsetOf(const uint8_t* token) const {
    return static_cast<size_t>(reinterpret_cast<const char*>(token) - base_);
  }

  // The closing quote of the string whose opening quote is at `open`, found
  // byte by byte; npos when the string holds a raw control character or
  // invalid UTF-8 or is left open: the faults the index refuses.
  static size_t stringEnd(std::string_view text, size_t open) {
    size_t at = open + 1;
    while (true) {
      if (at >= text.size()) return std::string_view::npos;
      const unsigned char d = static_cast<unsigned char>(text[at]);
      if (d == '"') return at;
      if (d < 0x20) return std::string_view::npos;
      if (d == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) {
        at += 2;
      } else if (d >= 0x80) {
        const size_t length = utf8SequenceLength(text, at);
        if (length == 0) return std::string_view::npos;
        at += length;
      } else {
        ++at;
      }
    }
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
        const size_t close = stringEnd(text, at);
        if (close == std::string_view::npos) return at;
        at = close + 1;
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
  size_t allocated_;
  const char* base_ = nullptr;
  std::unique_ptr<char[]> copy_;
  IndexParser parser_;
  std::optional<simdjson::ondemand::json_iterator> tokens_;
  size_t indexed_ = 0;
  bool scanning_ = false;
  bool failed_ = false;
  bool keep_ = false;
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
    std::string_view text;
    if (!string(text, out)) return false;
    if (text.data() != out.data()) out.assign(text);
    return true;
  }
  // The same as a view: of the text where it lies in the body when it holds
  // no escapes (member names, base64, MACs and times never do), so that
  // nothing is copied; else of `scratch`, which holds it unescaped. The view
  // lasts while the body and `scratch` do, unchanged.
  bool string(std::string_view& view, std::string& scratch) {
    if (!take('"')) return false;
    const size_t close = strings_.closingQuote(at_ - 1);
    if (close == std::string_view::npos) return false;
    const std::string_view inside = text_.substr(at_, close - at_);
    lastInside_ = at_;
    at_ = close + 1;
    if (std::memchr(inside.data(), '\\', inside.size()) == nullptr) {
      view = inside;
      return true;
    }
    std::string& out = scratch;
    out.clear();
    size_t at = 0;
    while (at < inside.size()) {
      const size_t backslash = inside.find('\\', at);
      out.append(inside.substr(at, backslash - at));
      if (backslash == std::string_view::npos) break;
      at = backslash + 1;
      if (appendJSONEscape(inside, at, out) != JSONEscape::Appended) return false;
    }
    view = out;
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
  // Where the text of the last string read begins, after its opening quote.
  size_t lastStringStart() const { return lastInside_; }

 private:
  std::string_view text_;
  StringIndex& strings_;
  size_t at_ = 0;
  size_t lastInside_ = 0;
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

// What reading one record leaves for the next: room for the texts that are
// not kept, and the previous record's interface addresses. A daemon sends
// the same addresses with every record of a capture session, and an address
// text checked once need not be parsed again.
struct RecordScratch {
  std::string name, text;
  std::vector<std::string> addresses;
};

// Reads one record object; on failure `problem` says what was wrong (without
// quoting the body: the reason goes back to the sender and into the log).
//
// With `writable` (the body's first byte, which may be written) the frame is
// decoded over its own base64 text: the cursor has passed it by then, and the
// bytes take no more room than their text.
bool readRecord(JSONCursor& json, char* writable, ReadBadPacket& frame, RecordScratch& scratch, WireRejectionCode& code,
                std::string& problem) {
  auto malformed = [&](std::string what) {
    code = WireRejectionCode::Malformed;
    problem = std::move(what);
    return false;
  };
  auto invalid = [&](std::string what) {
    code = WireRejectionCode::InvalidRecord;
    problem = std::move(what);
    return false;
  };
  if (!json.take('{')) return malformed("expected a record object");
  unsigned seen = 0;
  std::string_view name, text;
  bool first = true;
  while (!json.take('}')) {
    if (!first && !json.take(',')) return malformed("expected ',' or '}' in a record");
    first = false;
    if (!json.string(name, scratch.name)) return malformed("expected a member name");
    if (!json.take(':')) return malformed("expected ':' after a member name");
    std::optional<Member> member = memberNamed(name);
    if (!member) return invalid("unexpected member");
    if (seen & *member) return invalid("member " + std::string(name) + " appears twice");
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
        if (!isRuleLabel(frame.label)) return invalid("TypeOfBad is not a rule label");
        break;
      case FullPacket: {
        if (json.takeWord("null")) return invalid("FullPacket is null");
        if (!json.peek('"')) return invalid("FullPacket is not a string");
        if (!json.string(text, scratch.text)) return malformed("bad string in FullPacket");
        if (text.size() / 4 * 3 > largestUploadFrame + 2) {
          code = WireRejectionCode::TooLarge;
          problem = "FullPacket is longer than " + std::to_string(largestUploadFrame) + " bytes";
          return false;
        }
        size_t size = 0;
        if (writable) {
          auto* at = reinterpret_cast<uint8_t*>(writable + json.lastStringStart());
          Result<size_t> decoded = decodeBase64Into(text, at);
          if (!decoded) return invalid("FullPacket is not canonical base64");
          size = *decoded;
          frame.frame.clear();
          frame.frameInBody = std::span<const uint8_t>(at, size);
        } else {
          Result<std::vector<uint8_t>> bytes = decodeBase64(text);
          if (!bytes) return invalid("FullPacket is not canonical base64");
          size = bytes->size();
          frame.frame = std::move(*bytes);
          frame.frameInBody = {};
        }
        if (size < ethernetHeaderSize) return invalid("FullPacket is shorter than an Ethernet header");
        if (size > largestUploadFrame) {
          code = WireRejectionCode::TooLarge;
          problem = "FullPacket is longer than " + std::to_string(largestUploadFrame) + " bytes";
          return false;
        }
        break;
      }
      case TimeDetected: {
        if (!json.peek('"')) return invalid("TimeDetected is not a string");
        if (!json.string(text, scratch.text)) return malformed("bad string in TimeDetected");
        Result<CaptureTime> when = parseRFC3339(text);
        if (!when) return invalid("TimeDetected is not an RFC 3339 time");
        frame.captured = *when;
        break;
      }
      case InterfaceAddresses: {
        frame.interfaceAddresses.clear();
        if (json.takeWord("null")) break;
        if (!json.take('[')) return invalid("InterfaceAddresses is not an array");
        std::vector<std::string>& checked = scratch.addresses;
        frame.interfaceAddresses.reserve(checked.size());
        if (!json.take(']')) {
          do {
            if (!json.peek('"')) return invalid("InterfaceAddresses holds a value that is not a string");
            if (!json.string(text, scratch.text)) return malformed("bad string in InterfaceAddresses");
            const size_t at = frame.interfaceAddresses.size();
            if (at >= checked.size() || checked[at] != text) {
              if (!IPPrefix::parse(text)) return invalid("InterfaceAddresses holds a text that is not address/length");
              checked.resize(at + 1);
              checked[at] = text;
            }
            frame.interfaceAddresses.emplace_back(text);
          } while (json.take(','));
          if (!json.take(']')) return malformed("expected ',' or ']' in InterfaceAddresses");
        }
        break;
      }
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
  const std::span<const uint8_t> bytes = frame.bytes();
  if (macText({bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11]}) != frame.sourceMAC) {
    return invalid("SourceMAC differs from the frame's source address");
  }
  return true;
}

}  // namespace

namespace {

std::optional<WireRejection> readAll(std::string_view body, char* writable,
                                     const std::function<void(ReadBadPacket&)>& take, size_t allocated) {
  const auto refuse = [](WireRejectionCode code, std::string reason) {
    return std::optional<WireRejection>(WireRejection{code, std::move(reason)});
  };
  StringIndex strings(body, allocated);
  if (!strings.usable())
    return refuse(WireRejectionCode::Internal, std::string("cannot index the upload: ") + strings.failure());
  JSONCursor json(body, strings);
  if (json.takeWord("null")) {
    if (!json.atEnd()) return refuse(WireRejectionCode::Malformed, "text after the batch");
    return std::nullopt;
  }
  if (!json.take('[')) return refuse(WireRejectionCode::Malformed, "the body is not a JSON array");
  size_t records = 0;
  RecordScratch scratch;
  if (!json.take(']')) {
    do {
      ReadBadPacket frame;
      WireRejectionCode code = WireRejectionCode::Malformed;
      std::string problem;
      if (!readRecord(json, writable, frame, scratch, code, problem)) {
        return refuse(code, "record " + std::to_string(records + 1) + ": " + problem);
      }
      ++records;
      take(frame);
    } while (json.take(','));
    if (!json.take(']')) {
      return refuse(WireRejectionCode::Malformed, "expected ',' or ']' after record " + std::to_string(records));
    }
  }
  if (!json.atEnd()) return refuse(WireRejectionCode::Malformed, "text after the batch");
  strings.keepForNext();
  return std::nullopt;
}

}  // namespace

std::optional<WireRejection> readBadPackets(std::string_view body, const std::function<void(ReadBadPacket&)>& take,
                                            size_t allocated) {
  return readAll(body, nullptr, take, allocated);
}

std::optional<WireRejection> readBadPacketsInPlace(std::span<char> body,
                                                   const std::function<void(ReadBadPacket&)>& take, size_t allocated) {
  return readAll(std::string_view(body.data(), body.size()), body.data(), take, allocated);
}

}  // namespace ixsentry
