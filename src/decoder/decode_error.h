// A decode failure as the decoder records it: the message format and its
// arguments. The text is put together only when someone asks for it, so a
// failing frame costs the decoder no more than a successful one; the caller
// that logs the failure pays for the text.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ixsentry {

// One argument of an error text: a number, printed in decimal, or a text
// that outlives the decoder (a string literal or a table entry).
class ErrorTextArg {
 public:
  ErrorTextArg() = default;
  ErrorTextArg(const char* text) : text_(text) {}
  template <std::integral T>
  ErrorTextArg(T number) : isNumber_(true), number_(static_cast<uint64_t>(number)) {}

  void appendTo(std::string& out) const;

 private:
  bool isNumber_ = false;
  uint64_t number_ = 0;
  std::string_view text_;
};

class DecodeError {
 public:
  static constexpr size_t maximumArgs = 2;

  // `format` must outlive the error (a string literal); each %d or %v in it
  // stands for the next argument.
  template <typename... Args>
  void set(std::string_view format, const Args&... args) {
    static_assert(sizeof...(Args) <= maximumArgs);
    format_ = format;
    count_ = 0;
    ((args_[count_++] = ErrorTextArg(args)), ...);
  }

  void clear() { format_ = {}; }
  bool empty() const { return format_.empty(); }

  // Replaces `out` with the text; empty when there is no error. Within the
  // string's capacity this does not allocate.
  void formatInto(std::string& out) const;

 private:
  std::string_view format_;
  std::array<ErrorTextArg, maximumArgs> args_{};
  size_t count_ = 0;
};

}  // namespace ixsentry
