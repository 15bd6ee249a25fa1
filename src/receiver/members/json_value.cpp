/*
 * Reads JSON text into a tree of JSONValue by recursive descent. JSONParser keeps one position,
 * at_, which every reading method moves past what it has read; value picks the method by the first
 * character, and array and object call value again for what they hold. The first failure records
 * its message and travels up as false, and parse then drops the half-built tree. Numbers stay as
 * text until integer() is asked for one.
 */
#include "receiver/members/json_value.h"

#include <charconv>

#include "receiver/ingest/json_escape.h"

namespace ixsentry::receiver {

// A friend of JSONValue, whose private fields it fills in directly. It holds only a view of the
// text, which must outlive it.
class JSONParser {
 public:
  JSONParser(std::string_view text, int maxDepth) : text_(text), maxDepth_(maxDepth) {}

  bool document(JSONValue& out) {
    if (!value(out, 0)) return false;
    space();
    if (at_ != text_.size()) return fail("text after the document");
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  // Keeps the first message only, with the position reached by then. It returns false so that a
  // caller can fail in one statement.
  bool fail(const std::string& message) {
    if (error_.empty()) error_ = message + " at byte " + std::to_string(at_);
    return false;
  }
  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool word(std::string_view w) {
    // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of being
    // read past.
    if (text_.substr(at_, w.size()) != w) return fail("unexpected text");
    at_ += w.size();
    return true;
  }
  bool value(JSONValue& out, int depth) {
    // The outermost value has depth 0 and each array or object adds one. With maxDepth 1, [1] is
    // read but [[1]] is refused, its number being at depth 2. The limit bounds the recursion, and
    // so the stack.
    if (depth > maxDepth_) return fail("nesting too deep");
    space();
    if (at_ >= text_.size()) return fail("unexpected end");
    const char c = text_[at_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.type_ = JSONValue::Type::String;
      return string(out.text_);
    }
    if (c == 't' || c == 'f') {
      out.type_ = JSONValue::Type::Bool;
      out.boolean_ = c == 't';
      return word(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out.type_ = JSONValue::Type::Null;
      return word("null");
    }
    // Whatever starts none of the other kinds is tried as a number, so a stray letter is reported
    // as "bad number".
    return number(out);
  }
  bool number(JSONValue& out) {
    const size_t start = at_;
    auto digits = [&] {
      size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ > from;
    };
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    // A leading zero stands alone: of 01 only the 0 is taken, and the caller then refuses the 1
    // that follows.
    if (at_ < text_.size() && text_[at_] == '0') ++at_;
    else if (!digits()) return fail("bad number");
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return fail("bad number");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return fail("bad number");
    }
    out.type_ = JSONValue::Type::Number;
    out.text_ = std::string(text_.substr(start, at_ - start));
    return true;
  }
  bool string(std::string& out) {
    ++at_;  // the opening quotation mark
    out.clear();
    while (at_ < text_.size()) {
      // Unsigned, so that the bytes of UTF-8 characters, 0x80 and up, are not taken for negative
      // values and refused as control characters.
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      switch (appendJSONEscape(text_, at_, out)) {
        case JSONEscape::Appended: continue;
        case JSONEscape::Truncated: return fail("unterminated string");
        case JSONEscape::BadEscape: return fail("bad escape");
        case JSONEscape::LoneSurrogate: return fail("lone surrogate");
      }
    }
    return fail("unterminated string");
  }
  bool array(JSONValue& out, int depth) {
    ++at_;
    out.type_ = JSONValue::Type::Array;
    space();
    // Only an empty array may close here. After a comma the loop insists on another value, so [1,]
    // fails.
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    while (true) {
      JSONValue item;
      if (!value(item, depth + 1)) return false;
      out.items_.push_back(std::move(item));
      space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }
  bool object(JSONValue& out, int depth) {
    ++at_;
    out.type_ = JSONValue::Type::Object;
    space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    while (true) {
      space();
      // Also reached after a comma, which is how {"a":1,} is refused.
      if (at_ >= text_.size() || text_[at_] != '"') return fail("expected a member name");
      std::string key;
      if (!string(key)) return false;
      space();
      if (at_ >= text_.size() || text_[at_] != ':') return fail("expected ':'");
      ++at_;
      JSONValue item;
      if (!value(item, depth + 1)) return false;
      out.members_[key] = std::move(item);
      space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  int maxDepth_;
  std::string error_;
};

std::optional<JSONValue> JSONValue::parse(std::string_view text, std::string& error, int maxDepth) {
  JSONParser parser(text, maxDepth);
  JSONValue value;
  if (!parser.document(value)) {
    // The caller's `error` is written only on failure; after a success it holds what it held
    // before.
    error = parser.error();
    return std::nullopt;
  }
  return value;
}

std::optional<int64_t> JSONValue::integer() const {
  if (type_ != Type::Number) return std::nullopt;
  int64_t value;
  auto [end, error] = std::from_chars(text_.data(), text_.data() + text_.size(), value);
  // from_chars stops at the first character that is no digit, so 1.0 and 1e3 leave text over and
  // give nothing, although their values are whole. 9223372036854775808, one past the largest
  // int64_t, fails with a range error.
  if (error != std::errc() || end != text_.data() + text_.size()) return std::nullopt;
  return value;
}

// The pointer leads into this object's own map, so it must not be used after the JSONValue is
// gone.
const JSONValue* JSONValue::get(const std::string& key) const {
  if (type_ != Type::Object) return nullptr;
  auto found = members_.find(key);
  return found == members_.end() ? nullptr : &found->second;
}

}  // namespace ixsentry::receiver
