// The process-wide log: one line per message on standard error, each prefixed
// with the local date and time ("2026/12/15 03:27:02 "). Lines are written
// whole, so messages from different threads never interleave.
#pragma once

#include <concepts>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ixsentry {

// One argument of a log format, already turned into its text. %v and %d print
// numbers in decimal and texts unchanged.
class LogArg {
 public:
  LogArg(std::string_view text) : text_(text) {}
  LogArg(const std::string& text) : text_(text) {}
  LogArg(const char* text) : text_(text == nullptr ? "<nil>" : text) {}
  template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) LogArg(T number) : text_(std::to_string(number)) {}
  LogArg(char c) : text_(1, c) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Replaces each %v, %d and %s in `format` with the next argument; "%%" is a
// literal percent sign. Missing arguments print as "%!v(MISSING)", so a
// mismatched call shows itself in the log instead of crashing.
std::string formatMessageArgs(std::string_view format, std::initializer_list<LogArg> args);

template <typename... Args>
std::string formatMessage(std::string_view format, const Args&... args) {
  return formatMessageArgs(format, {LogArg(args)...});
}

// The prefix of a line logged at `when`, in the local time zone.
std::string formatLogPrefix(std::time_t when);

// Logs one message; a newline is added when it does not end with one.
void logMessage(std::string_view message);

template <typename... Args>
void logf(std::string_view format, const Args&... args) {
  logMessage(formatMessage(format, args...));
}

// Where finished lines (prefix and newline included) go. The default writes
// to standard error; tests install their own to read what was logged.
using LogWriter = std::function<void(std::string_view line)>;
LogWriter setLogWriter(LogWriter writer);

}  // namespace ixsentry
