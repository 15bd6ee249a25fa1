// A small JSON document reader for the files an operator hands the receiver
// (the IX-F member export). Uploads never go through it: they have their own
// strict reader of the daemon's form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ixsentry::receiver {

class JSONValue {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  // Parses a whole document (RFC 8259). Nesting deeper than `maxDepth` is
  // refused rather than followed. Duplicate object keys keep the last value.
  static std::optional<JSONValue> parse(std::string_view text, std::string& error, int maxDepth = 64);

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool isString() const { return type_ == Type::String; }
  bool isArray() const { return type_ == Type::Array; }
  bool isObject() const { return type_ == Type::Object; }
  bool isNumber() const { return type_ == Type::Number; }

  // The number when it is an integer that fits 64 bits.
  std::optional<int64_t> integer() const;
  const std::string& string() const { return text_; }
  const std::vector<JSONValue>& array() const { return items_; }
  // A member of an object; nullptr when absent or when this is no object.
  const JSONValue* get(const std::string& key) const;

 private:
  friend class JSONParser;
  Type type_ = Type::Null;
  bool boolean_ = false;
  std::string text_;  // string value, or the number's literal text
  std::vector<JSONValue> items_;
  std::map<std::string, JSONValue> members_;
};

}  // namespace ixsentry::receiver
