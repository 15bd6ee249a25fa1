// Collects what the process-wide log writes while it is alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace ixsentry::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = setLogWriter([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogWriter(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines as written, prefix and newline included.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The messages only: the 20-character date and time prefix and the final
  // newline removed.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      std::string message = line.size() >= 20 ? line.substr(20) : line;
      if (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(message);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LogWriter previous_;
};

}  // namespace ixsentry::testing
