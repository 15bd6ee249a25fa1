#include "common/log.h"
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace ixsentry {
namespace {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

LogWriter& currentWriter() {
  static LogWriter writer;
  return writer;
}

// A failed write is dropped: there is nowhere left to complain to.
void writeAllToStderr(std::string_view line) { (void)writeAll(STDERR_FILENO, line); }

}  // namespace

std::string formatMessageArgs(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[i + 1];
    ++i;
    if (verb == '%') {
      out.push_back('%');
    } else if (next != args.end()) {
      out += next->text();
      ++next;
    } else {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
    }
  }
  return out;
}

std::string formatLogPrefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void logMessage(std::string_view message) {
  std::string line = formatLogPrefix(std::time(nullptr));
  // One message is one line, whatever it quotes: a database's error text
  // may span several, and a log reader takes each line for an entry. Line
  // breaks inside become "; ", trailing ones go.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c != '\n' && c != '\r') {
      line.push_back(c);
      continue;
    }
    while (i + 1 < message.size() && (message[i + 1] == '\n' || message[i + 1] == '\r' || message[i + 1] == ' ')) ++i;
    line += "; ";
  }
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex());
  if (currentWriter()) {
    currentWriter()(line);
  } else {
    writeAllToStderr(line);
  }
}

LogWriter setLogWriter(LogWriter writer) {
  std::lock_guard<std::mutex> lock(logMutex());
  LogWriter previous = std::move(currentWriter());
  currentWriter() = std::move(writer);
  return previous;
}

}  // namespace ixsentry
